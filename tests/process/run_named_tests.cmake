# Runs the named tests of a gtest program and fails unless every one of them ran and passed, so
# that a name which no longer matches (a test renamed) fails instead of running nothing. Usage:
#   cmake -DPROGRAM=<gtest program> -DTESTS=<full name>:<full name>:... -P run_named_tests.cmake
# Names are given in full, without wildcards, so that they can be counted.
if(NOT PROGRAM OR NOT TESTS)
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<program> -DTESTS=<name>:<name>... -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
if(TESTS MATCHES "[*?]|(^|:)-")
  message(FATAL_ERROR "name the tests in full, without wildcards or exclusions: ${TESTS}")
endif()
string(REPLACE ":" ";" names "${TESTS}")
list(LENGTH names named)

execute_process(COMMAND ${PROGRAM} --gtest_filter=${TESTS}
  OUTPUT_VARIABLE output ERROR_VARIABLE output ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status})")
endif()

set(missing)
foreach(name IN LISTS names)
  string(FIND "${output}" "[       OK ] ${name} (" at)
  if(at EQUAL -1)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "named but not passed (no such test?):\n  ${missing}")
endif()
if(NOT output MATCHES "\\[  PASSED  \\] ([0-9]+) tests?[,.]" OR NOT CMAKE_MATCH_1 EQUAL named)
  message(FATAL_ERROR "${named} tests named, but gtest reports ${CMAKE_MATCH_1} passed")
endif()
message(STATUS "all ${named} named tests passed")
