# libFuzzer targets of the shell command reader and of the whole command screen
# that uses it (clang only): cmake -DRIZODIV_SHELL_FUZZ=ON with clang++-19;
# scripts/test.sh builds them and runs them briefly through fuzz/run.sh.
option(RIZODIV_SHELL_FUZZ "Build the shell command reader's and screen's fuzz targets" OFF)
if(RIZODIV_SHELL_FUZZ)
  set(SHELL_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  rizodiv_fuzz_base()
  add_executable(shell_fuzz_syntax
    ${CMAKE_CURRENT_LIST_DIR}/shell_syntax_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../shell_syntax.cpp)
  target_compile_options(shell_fuzz_syntax PRIVATE ${SHELL_FUZZ_FLAGS})
  target_link_options(shell_fuzz_syntax PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(shell_fuzz_syntax PRIVATE fuzz_base fmt::fmt)

  # The screen with the path rules and grant state it reads, and only the parts of
  # the base, platform and deployment folders those reach.
  pkg_check_modules(SHELL_FUZZ_RE2 REQUIRED IMPORTED_TARGET re2)
  set(screen ${CMAKE_CURRENT_LIST_DIR}/..)
  add_executable(shell_fuzz_screen
    ${CMAKE_CURRENT_LIST_DIR}/screen_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apps_stand_ins.cpp
    ${screen}/command_downloads.cpp
    ${screen}/command_expansion.cpp
    ${screen}/command_filter.cpp
    ${screen}/command_invocation.cpp
    ${screen}/command_options.cpp
    ${screen}/command_paths.cpp
    ${screen}/command_programs.cpp
    ${screen}/command_rm.cpp
    ${screen}/command_wrappers.cpp
    ${screen}/shell_syntax.cpp
    ${screen}/override_state.cpp
    ${screen}/path_rules.cpp
    ${screen}/pattern_set.cpp
    ${screen}/catalog.cpp
    ${screen}/private_json.cpp
    ${PROJECT_SOURCE_DIR}/rizodiv/app_data.cpp
    ${PROJECT_SOURCE_DIR}/platform/paths.cpp
    ${PROJECT_SOURCE_DIR}/internal/deployment/deployment.cpp
    ${PROJECT_SOURCE_DIR}/internal/deployment/url.cpp
    ${PROJECT_BINARY_DIR}/internal/deployment/build_values.cpp
    ${PROJECT_SOURCE_DIR}/base/base64.cpp
    ${PROJECT_SOURCE_DIR}/base/clock.cpp
    ${PROJECT_SOURCE_DIR}/base/file_status.cpp
    ${PROJECT_SOURCE_DIR}/base/hash.cpp
    ${PROJECT_SOURCE_DIR}/base/json.cpp
    ${PROJECT_SOURCE_DIR}/base/log.cpp
    ${PROJECT_SOURCE_DIR}/base/private_file.cpp
    ${PROJECT_SOURCE_DIR}/base/random.cpp
    ${PROJECT_SOURCE_DIR}/base/strings.cpp
    ${PROJECT_SOURCE_DIR}/base/time_format.cpp)
  target_compile_options(shell_fuzz_screen PRIVATE ${SHELL_FUZZ_FLAGS})
  target_link_options(shell_fuzz_screen PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(shell_fuzz_screen PRIVATE fuzz_base fmt::fmt nlohmann_json::nlohmann_json
                        PkgConfig::SHELL_FUZZ_RE2 OpenSSL::Crypto)
  add_custom_target(shell_fuzz DEPENDS shell_fuzz_syntax shell_fuzz_screen)
endif()
