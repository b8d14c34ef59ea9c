# The base files that both the PDF reader's and the vault scrubber's fuzz targets
# need, compiled once with the fuzzing instrumentation for all of them (clang only;
# scripts/test.sh builds the fuzz targets in a folder of their own).
function(rizodiv_fuzz_base)
  if(TARGET fuzz_base)
    return()
  endif()
  add_library(fuzz_base OBJECT
    ${PROJECT_SOURCE_DIR}/base/error.cpp
    ${PROJECT_SOURCE_DIR}/base/go_format.cpp
    ${PROJECT_SOURCE_DIR}/base/utf8.cpp)
  target_compile_options(fuzz_base PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_libraries(fuzz_base PUBLIC fmt::fmt)
endfunction()
