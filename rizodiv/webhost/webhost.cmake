# The window and web-view host: sources and tests.
target_sources(rizodiv_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_user.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chromium_frontend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chromium_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/origin_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_model.cpp
)

# The page the host tests load in place of the product's own.
rizodiv_embed(TARGET webhost_test_page BASE_DIR ${PROJECT_SOURCE_DIR} ROOTS testing/webhost/page)

# Driven by the page tests (testing/webhost/*.test.js) and by webhost_tests.
add_executable(webhost_test_host ${CMAKE_CURRENT_LIST_DIR}/webhost_test_host.cpp)
target_link_libraries(webhost_test_host PRIVATE rizodiv_app webhost_test_page)

rizodiv_add_test(webhost_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_user_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chromium_frontend_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chromium_launch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_frontend_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/origin_gate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_assets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_delivery_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_model_test.cpp
  LIBS rizodiv_app webhost_test_page
  COSTS ChromiumFrontendTest. 8 ChromiumFrontendTest.ASecondLaunchBringsTheFirstToTheFrontAndExitsZero 19)
target_compile_definitions(webhost_tests PRIVATE
  WEBHOST_TEST_HOST="$<TARGET_FILE:webhost_test_host>" RIZODIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
rizodiv_test_runs(webhost_tests webhost_test_host)
