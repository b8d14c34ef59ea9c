# One GoogleTest executable per folder; every test case becomes its own ctest entry
# so `ctest -j` spreads them over the cores.
function(rizodiv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # NO_PRETTY_VALUES: a parameterised test is named by its generator's name (or its
  # index), never by the printed bytes of its parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# Every discovered test name is readable: none carries a parameter's raw bytes.
add_test(NAME ctest_names_are_readable
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_test_names.cmake)
