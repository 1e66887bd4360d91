# Builds each layering probe and wants the compiler to refuse it because the higher layer's
# header is not on the lower layer's include path. Any probe that compiles, or fails for
# another reason, fails the check.
#   cmake -DBUILD_DIR=<build> "-DPROBES=<target>=<header>;..." -P refuse_probes.cmake
foreach(probe IN LISTS PROBES)
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(FATAL_ERROR "${target} compiled: its layer can include ${header}")
  endif()
  string(FIND "${output}" "${header}: No such file or directory" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${target} failed for another reason than a hidden ${header}:\n${output}")
  endif()
  message(STATUS "${target}: ${header} is out of reach")
endforeach()
