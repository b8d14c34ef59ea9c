# Permissions and grants: sources beyond the shell's own list, and the tests.
rizodiv_add_test(permissions_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/path_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prompt_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rate_limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/requester_test.cpp
  LIBS rizodiv_app)
