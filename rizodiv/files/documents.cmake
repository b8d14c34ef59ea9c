# Document text extraction (DOCX, XLSX): sources and tests.
pkg_check_modules(DOC_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(DOC_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
find_package(ZLIB REQUIRED)

# The readers and the extraction are a library of their own, so that a program
# that only reads documents (the benchmark's reading process) links them without
# the rest of the program. The regular-file reads they start from come along; the
# program reaches those through this library too.
add_library(documents STATIC
  ${CMAKE_CURRENT_LIST_DIR}/doc_extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/doc_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markup_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xlsx.cpp
)
target_link_libraries(documents PUBLIC base PRIVATE deployment PkgConfig::DOC_LIBZIP
  PkgConfig::DOC_LIBXML2)
rizodiv_unity_library(documents)

# The command's handler answers for the App.
target_sources(rizodiv_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/doc_extract_command.cpp)
target_link_libraries(rizodiv_app PUBLIC documents)

target_sources(files_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/doc_extract_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markup_guard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_readers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_writers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_xml_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/office_test_archive.cpp
)
# The crafted archives of the tests are written with zlib directly, so that sizes,
# entry counts and names can say what a real writer never would.
target_link_libraries(files_tests PRIVATE ZLIB::ZLIB)
target_compile_definitions(files_tests PRIVATE
  RIZODIV_DOCUMENTS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/documents")
