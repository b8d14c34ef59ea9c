# libFuzzer target of the key scrubber (clang only): cmake -DRIZODIV_VAULT_FUZZ=ON
# with clang++-19; scripts/test.sh builds it and runs it briefly through fuzz/run.sh.
option(RIZODIV_VAULT_FUZZ "Build the vault scrubber's fuzz target" OFF)
if(RIZODIV_VAULT_FUZZ)
  pkg_check_modules(VAULT_FUZZ_ICU REQUIRED IMPORTED_TARGET icu-uc)
  pkg_check_modules(VAULT_FUZZ_RE2 REQUIRED IMPORTED_TARGET re2)
  rizodiv_fuzz_base()
  add_executable(vault_fuzz_scrubber
    ${CMAKE_CURRENT_LIST_DIR}/scrubber_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../vault_scrubber.cpp
    ${PROJECT_SOURCE_DIR}/base/base64.cpp
    ${PROJECT_SOURCE_DIR}/base/strings.cpp)
  target_compile_options(vault_fuzz_scrubber PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(vault_fuzz_scrubber PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(vault_fuzz_scrubber PRIVATE fuzz_base PkgConfig::VAULT_FUZZ_ICU PkgConfig::VAULT_FUZZ_RE2
                        fmt::fmt)
  add_custom_target(vault_fuzz DEPENDS vault_fuzz_scrubber)
endif()
