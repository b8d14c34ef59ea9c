# The PDF text reader: sources and tests.
pkg_check_modules(PDF_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(PDF_RE2 REQUIRED IMPORTED_TARGET re2)

# The reader itself, without the child process around it: the fuzz targets
# build these on their own.
set(PDF_READER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/crypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/font.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp)

# The reader and the child's own side are compiled once, for the program (its
# PDF child mode) and for the small PDF executable below. fmt comes from its
# headers here, as a static executable cannot link Debian's shared fmt; in the
# program these objects then carry their own copies of the fmt functions they
# call, the same code as the shared library's. They are compiled file by file:
# the reader's files each keep private helpers under the same names (`Matrix`,
# `kBad`, `nameCodes`, ...), so they cannot share a unity unit.
add_library(pdf_reader OBJECT ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp ${PDF_READER_SOURCES})
target_link_libraries(pdf_reader PRIVATE fmt::fmt-header-only nlohmann_json::nlohmann_json
  Threads::Threads)
# Objects only, so that fmt's header-only setting stays with these files.
target_sources(rizodiv_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/child.cpp $<TARGET_OBJECTS:pdf_reader>)
target_link_libraries(rizodiv_app PRIVATE PkgConfig::PDF_ZLIB PkgConfig::PDF_RE2 OpenSSL::Crypto)

# The small PDF executable, built beside the program, which starts it for every
# PDF. Linked statically, with only what the child uses (the reader, the
# confinement and a few base files): started as the whole program, the child
# loaded dozens of shared libraries, which cost more than reading a short
# document.
add_executable(nimbrook-pdf-text
  ${CMAKE_CURRENT_LIST_DIR}/child_main.cpp
  $<TARGET_OBJECTS:pdf_reader>
  ${CMAKE_CURRENT_LIST_DIR}/../doc_sink.cpp
  ${PROJECT_SOURCE_DIR}/base/error.cpp
  ${PROJECT_SOURCE_DIR}/base/go_format.cpp
  ${PROJECT_SOURCE_DIR}/base/utf8.cpp
  ${PROJECT_SOURCE_DIR}/platform/confine.cpp)
foreach(lib re2 z crypto)
  find_library(PDF_STATIC_${lib} lib${lib}.a REQUIRED)
endforeach()
target_link_libraries(nimbrook-pdf-text PRIVATE fmt::fmt-header-only nlohmann_json::nlohmann_json
  ${PDF_STATIC_re2} ${PDF_STATIC_z} ${PDF_STATIC_crypto} Threads::Threads)
target_link_options(nimbrook-pdf-text PRIVATE -static)
set_target_properties(nimbrook-pdf-text PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A child program for the parent-side tests: the PDF child mode and nothing else.
add_executable(pdf_test_child ${CMAKE_CURRENT_LIST_DIR}/testing/pdf_test_child.cpp)
target_link_libraries(pdf_test_child PRIVATE rizodiv_app)

# The reader's API from the command line, for testing/corpus_check.sh; no test uses
# it, so it is built only when asked for (ninja pdf_probe).
add_executable(pdf_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/testing/pdf_probe.cpp)
target_link_libraries(pdf_probe PRIVATE rizodiv_app)

rizodiv_add_test(pdf_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lexer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/pdf_builder.cpp
  LIBS rizodiv_app PkgConfig::PDF_RE2
  COSTS PdfLexer.LargeArrayAndDictionaryCeilings 10)
target_compile_definitions(pdf_tests PRIVATE
  PDF_TEST_CHILD="$<TARGET_FILE:pdf_test_child>"
  PDF_CHILD_EXE="$<TARGET_FILE:nimbrook-pdf-text>"
  PDF_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
rizodiv_test_runs(pdf_tests pdf_test_child nimbrook-pdf-text)

# libFuzzer targets (clang only): cmake -DRIZODIV_PDF_FUZZ=ON with clang++-19;
# scripts/test.sh builds them and runs each briefly through fuzz/run.sh.
option(RIZODIV_PDF_FUZZ "Build the PDF reader's fuzz targets" OFF)
if(RIZODIV_PDF_FUZZ)
  set(PDF_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  rizodiv_fuzz_base()
  # The reader is compiled once for all four targets.
  add_library(pdf_fuzz_core OBJECT
    ${PDF_READER_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/../doc_sink.cpp)
  target_compile_options(pdf_fuzz_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_libraries(pdf_fuzz_core PUBLIC fmt::fmt PkgConfig::PDF_ZLIB PkgConfig::PDF_RE2
                        OpenSSL::Crypto nlohmann_json::nlohmann_json)
  add_custom_target(pdf_fuzz)
  foreach(target lexer xref cmap content)
    add_executable(pdf_fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp)
    add_dependencies(pdf_fuzz pdf_fuzz_${target})
    target_compile_options(pdf_fuzz_${target} PRIVATE ${PDF_FUZZ_FLAGS})
    target_link_options(pdf_fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    # An object library's files go only into its direct users.
    target_link_libraries(pdf_fuzz_${target} PRIVATE pdf_fuzz_core fuzz_base)
  endforeach()
endif()
