# Permissions and grants: sources beyond the shell's own list, and the tests.
target_sources(rizodiv_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/access_ledger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/external_agents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/approval_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_downloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_expansion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_invocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_programs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_rm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_wrappers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contact_share.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grant_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_run_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overrides.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompt_answers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompt_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_shield.cpp)

# The rule tables are RE2 expressions.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(rizodiv_app PRIVATE PkgConfig::RE2)

rizodiv_add_test(permissions_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/access_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/external_agents_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/approval_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_downloads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_expansion_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_programs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_rm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/contact_share_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grant_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_content_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notification_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/override_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overrides_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/path_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prompt_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rate_limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redaction_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/requester_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/write_shield_test.cpp
  LIBS rizodiv_app test_fake_cloud
  COSTS CommandFilterTest.OddInputIsScreenedInBoundedTime 12)
