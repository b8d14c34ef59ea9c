# Regular files, recursive delete, the supervised shell and SSH import: sources and tests.
target_sources(rizodiv_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delete_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_supervisor_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssh_import.cpp
)
# Hashed known-hosts entries are HMAC-SHA1.
find_package(OpenSSL REQUIRED)
target_link_libraries(rizodiv_app PRIVATE OpenSSL::Crypto)

# The small supervisor executable, built beside the program where the shell
# scope looks for it. Linked statically: a shell command then loads no shared
# library before the shell itself.
add_executable(nimbrook-shell-supervisor
  ${CMAKE_CURRENT_LIST_DIR}/shell_supervisor_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_supervisor_mode.cpp)
target_link_libraries(nimbrook-shell-supervisor PRIVATE nlohmann_json::nlohmann_json)
target_link_options(nimbrook-shell-supervisor PRIVATE -static)
set_target_properties(nimbrook-shell-supervisor PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Without the small supervisor beside it, the program is its own supervisor in
# a child mode; the tests start this small stand-in for the program, built
# beside the small supervisor, and also start it in that mode directly.
add_executable(shell_test_child ${CMAKE_CURRENT_LIST_DIR}/testing/shell_test_child.cpp)
target_link_libraries(shell_test_child PRIVATE rizodiv_app)
set_target_properties(shell_test_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(shell_test_child nimbrook-shell-supervisor)

target_sources(files_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delete_tree_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_scope_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssh_import_test.cpp
)
target_compile_definitions(files_tests PRIVATE
  SHELL_TEST_CHILD="$<TARGET_FILE:shell_test_child>"
  SHELL_SUPERVISOR_EXE="$<TARGET_FILE:nimbrook-shell-supervisor>")
rizodiv_test_runs(files_tests shell_test_child)

# Test runners that reach the shell scope start themselves as the supervisor.
target_sources(rizodiv_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testing/child_mode_hook.cpp)
target_sources(files_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testing/child_mode_hook.cpp)
