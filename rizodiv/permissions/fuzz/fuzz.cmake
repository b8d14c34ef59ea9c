# libFuzzer target of the shell command reader that the command screen uses (clang
# only): cmake -DRIZODIV_SHELL_FUZZ=ON with clang++-19; scripts/test.sh builds it
# and runs it briefly through fuzz/run.sh.
option(RIZODIV_SHELL_FUZZ "Build the shell command reader's fuzz target" OFF)
if(RIZODIV_SHELL_FUZZ)
  rizodiv_fuzz_base()
  add_executable(shell_fuzz_syntax
    ${CMAKE_CURRENT_LIST_DIR}/shell_syntax_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../shell_syntax.cpp)
  target_compile_options(shell_fuzz_syntax PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(shell_fuzz_syntax PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(shell_fuzz_syntax PRIVATE fuzz_base fmt::fmt)
  add_custom_target(shell_fuzz DEPENDS shell_fuzz_syntax)
endif()
