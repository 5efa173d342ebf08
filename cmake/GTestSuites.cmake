# Run in script mode after a test executable is linked: lists its cases and writes one CTest
# test per test suite, each running the executable with a filter for that suite.
#
#   cmake -D TEST_EXECUTABLE=<exe> -D TEST_NAME=<prefix> -D CTEST_FILE=<out> -D TIMEOUT=<s>
#         -P GTestSuites.cmake
#
# One process per suite rather than per case: a process start of a sanitized executable
# costs about as much as a typical case, and a failure is still named by its suite in
# CTest and by its case in the output.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests\n")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end their name with a dot; a typed or
  # parameterised suite is followed by a comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${TEST_NAME}.${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${TEST_NAME}.${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
