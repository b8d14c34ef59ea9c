# Joins the page's script sources, unchanged and in the given order, into one
# classic script. Run as: cmake -DOUTPUT=<file> -DSOURCES=<a;b;...> -P join_js.cmake
#
# Several build folders share the source tree, so the file is written beside its
# target under a private name and renamed over it: a reader never sees half a file.
if(NOT OUTPUT OR NOT SOURCES)
  message(FATAL_ERROR "join_js.cmake: OUTPUT and SOURCES are required")
endif()
set(joined "// Built from frontend/src/js by frontend/join_js.cmake. Do not edit.\n")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  get_filename_component(name "${source}" NAME)
  string(APPEND joined "\n// ---- ${name} ----\n${text}")
endforeach()
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
  if(current STREQUAL joined)
    return()
  endif()
endif()
string(RANDOM LENGTH 12 suffix)
set(temp "${OUTPUT}.${suffix}.tmp")
file(WRITE "${temp}" "${joined}")
file(RENAME "${temp}" "${OUTPUT}")
