option(RIZODIV_UNITY_LIBRARIES "Compile each library's files a few at a time" ON)

# Nearly every file of a library includes the JSON library and the same base headers,
# and at -O2 most of a file's compile time goes into instantiating and optimising the
# same JSON and standard-library templates again. Compiling sixteen files as one unit
# does that once for the sixteen: about half the CPU time of sixteen separate units,
# and a tenth to a fifth less than two units of eight, while the largest unit stays
# near 1.3 GB of compiler memory.
# Names at file scope (anonymous namespaces too) must then differ between the files of
# one library; a file that cannot share a unit is marked SKIP_UNITY_BUILD_INCLUSION,
# with the reason, where its library lists its sources.
function(rizodiv_unity_library target)
  if(RIZODIV_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()
