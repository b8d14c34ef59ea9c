option(RIZODIV_UNITY_TESTS "Compile each test executable's files a few at a time" ON)

# One GoogleTest executable per folder; every test case becomes its own ctest entry
# so `ctest -j` spreads them over the cores.
function(rizodiv_add_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;LIBS;COSTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Test files share most of their includes (GoogleTest, the JSON library, the
  # fixtures), so compiling a few of them as one unit saves most of that parsing.
  # Names at file scope must then differ between the files of one executable.
  # NO_UNITY keeps one unit per file, for tests written inside a namespace that has
  # a `testing` of its own (GoogleTest's macros would find it instead of ::testing).
  if(RIZODIV_UNITY_TESTS AND NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its generator's name (or its
  # index), never by the printed bytes of its parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  # A fresh build folder holds no times of earlier runs, so ctest would start the
  # tests in the order they were declared, and a long one that comes up last leaves
  # the other cores idle while it finishes. COSTS gives the long ones as pairs of a
  # name prefix ("Suite." or "Suite.Test") and its rough seconds; ctest starts the
  # costliest first. Once a run has recorded its own times, ctest uses those.
  if(ARG_COSTS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake")
    set(body "foreach(test IN LISTS ${name}_TESTS)\n")
    list(LENGTH ARG_COSTS count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR next "${i} + 1")
      list(GET ARG_COSTS ${i} prefix)
      list(GET ARG_COSTS ${next} seconds)
      # A later pair wins: a suite first, then its tests that differ from it.
      string(APPEND body "  string(FIND \"\${test}\" \"${prefix}\" at)\n"
             "  if(at EQUAL 0)\n"
             "    set_tests_properties(\"\${test}\" PROPERTIES COST ${seconds})\n"
             "  endif()\n")
    endforeach()
    string(APPEND body "endforeach()\n")
    file(WRITE "${script}" "${body}")
    # Read after the discovered tests (and their list) are defined.
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# The programs a test executable starts as children are built with it, before it
# links. With Ninja this is a dependency of the link alone: a target dependency
# would hold back the test's compiles until those programs are linked, which for
# a child linked against the whole application library leaves the test's units
# for the end of a cold build, when most cores have nothing else to do.
function(rizodiv_test_runs test)
  foreach(program IN LISTS ARGN)
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    else()
      add_dependencies(${test} ${program})
    endif()
  endforeach()
endfunction()

# Every discovered test name is readable: none carries a parameter's raw bytes.
add_test(NAME ctest_names_are_readable
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_test_names.cmake)
