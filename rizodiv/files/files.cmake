# Regular files, recursive delete, the supervised shell and SSH import: sources and tests.
target_sources(rizodiv_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delete_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssh_import.cpp
)
# Hashed known-hosts entries are HMAC-SHA1.
find_package(OpenSSL REQUIRED)
target_link_libraries(rizodiv_app PRIVATE OpenSSL::Crypto)

# The supervisor is our own executable in a child mode; the tests start this
# small stand-in for it.
add_executable(shell_test_child ${CMAKE_CURRENT_LIST_DIR}/testing/shell_test_child.cpp)
target_link_libraries(shell_test_child PRIVATE rizodiv_app)

target_sources(files_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delete_tree_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_scope_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssh_import_test.cpp
)
target_compile_definitions(files_tests PRIVATE
  SHELL_TEST_CHILD="$<TARGET_FILE:shell_test_child>")
add_dependencies(files_tests shell_test_child)

# Test runners that reach the shell scope start themselves as the supervisor.
target_sources(rizodiv_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testing/child_mode_hook.cpp)
target_sources(files_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testing/child_mode_hook.cpp)
