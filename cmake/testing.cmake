option(RIZODIV_UNITY_TESTS "Compile each test executable's files a few at a time" ON)

# One GoogleTest executable per folder; every test case becomes its own ctest entry
# so `ctest -j` spreads them over the cores.
function(rizodiv_add_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Test files share most of their includes (GoogleTest, the JSON library, the
  # fixtures), so compiling a few of them as one unit saves most of that parsing.
  # Names at file scope must then differ between the files of one executable.
  # NO_UNITY keeps one unit per file, for tests written inside a namespace that has
  # a `testing` of its own (GoogleTest's macros would find it instead of ::testing).
  if(RIZODIV_UNITY_TESTS AND NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its generator's name (or its
  # index), never by the printed bytes of its parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# Every discovered test name is readable: none carries a parameter's raw bytes.
add_test(NAME ctest_names_are_readable
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_test_names.cmake)
