# Compiles each layering probe and wants the compiler to refuse it because the higher layer's
# header, which exists, is not on the lower layer's include path. A probe that compiles, fails
# for another reason or names a header that no longer exists fails the check. So does any
# source of src/ that includes through a relative path ("../"), the one way around include roots.
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<src> "-DPROBES=<target>=<header>;..." -P refuse_probes.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
foreach(source IN LISTS sources)
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${source} includes through a relative path: ${climbing}")
  endif()
endforeach()

foreach(probe IN LISTS PROBES)
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  if(NOT EXISTS ${SOURCE_DIR}/${header})
    message(FATAL_ERROR "${target} probes ${header}, which is not in ${SOURCE_DIR}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(FATAL_ERROR "${target} compiled: its layer can include ${header}")
  endif()
  string(FIND "${output}" "${header}: No such file or directory" gcc)
  string(FIND "${output}" "'${header}' file not found" clang)
  if(gcc EQUAL -1 AND clang EQUAL -1)
    message(FATAL_ERROR "${target} failed for another reason than a hidden ${header}:\n${output}")
  endif()
  message(STATUS "${target}: ${header} is out of reach")
endforeach()
