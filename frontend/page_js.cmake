# The page's script: the sources under src/js, in this order, joined unchanged into
# dist/js/app.js, which cmake/embed.cmake embeds with the rest of dist/. The frame
# comes first because every later file hangs on its functions.
set(PAGE_JS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/js/frame.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/i18n.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/ui.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/router.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/events.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/home.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/rizodiv.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/agents.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/activity.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/settings.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/signin.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/grant_prompt.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/overrides.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/permissions.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/portal.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/portal_frame.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/terminals.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/website.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/apps.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/vault.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/models.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/local_runtime.js
  ${CMAKE_CURRENT_LIST_DIR}/src/js/init.js
)
set(PAGE_JS ${CMAKE_CURRENT_LIST_DIR}/dist/js/app.js)

# Joined once at configure time too, before cmake/embed.cmake globs dist/, so that
# the embedded set's file list already holds the script on a fresh checkout (else
# the first build finds the glob changed and configures everything again).
execute_process(
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${PAGE_JS} "-DSOURCES=${PAGE_JS_SOURCES}"
          -P ${CMAKE_CURRENT_LIST_DIR}/join_js.cmake
  RESULT_VARIABLE join_result)
if(NOT join_result EQUAL 0)
  message(FATAL_ERROR "joining the page script failed")
endif()
