# Every target large enough precompiles the headers nearly all its units include,
# which keeps a cold build affordable on a small machine.
option(RIZODIV_PCH "Precompile the headers nearly every unit includes" ON)

# Precompiled headers change what ccache must compare; these relaxations are the ones
# its manual gives for them (the header's own defines and mtimes are hashed instead).
set(RIZODIV_CCACHE_SLOPPINESS "pch_defines,time_macros,include_file_mtime,include_file_ctime")

# Every target of `dir` and below with at least `RIZODIV_PCH_MIN_UNITS` C++ units
# gets the common headers precompiled (test executables also GoogleTest), once per
# target. Smaller targets would pay more for the header than they save.
set(RIZODIV_PCH_MIN_UNITS 3)

function(rizodiv_precompile_headers dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources units)
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity)
      get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
      math(EXPR units "(${units} + ${batch} - 1) / ${batch}")
    endif()
    if(units LESS RIZODIV_PCH_MIN_UNITS)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      set(header "${PROJECT_SOURCE_DIR}/cmake/pch/test.h")
    else()
      set(header "${PROJECT_SOURCE_DIR}/cmake/pch/common.h")
    endif()
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    # GCC 12 loses the system-header status of the standard library's code when it
    # comes from a precompiled header, and then reports its known false positives in
    # std::string's concatenation; included as text, the same code is quiet.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-restrict>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    rizodiv_precompile_headers("${subdir}")
  endforeach()
endfunction()
