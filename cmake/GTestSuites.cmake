# Run in script mode after a test executable is linked: lists its cases and writes the CTest
# tests that run them, each running the executable with a filter for its suites.
#
#   cmake -D TEST_EXECUTABLE=<exe> -D TEST_NAME=<prefix> -D CTEST_FILE=<out> -D TIMEOUT=<s>
#         [-D GROUP_CASES=<n>] [-D STATEMENT_LOG_DIR=<dir> -D SOURCE_DIR=<dir>]
#         -P GTestSuites.cmake
#
# One process per few suites rather than per case: a process start of a sanitized executable
# costs about as much as a typical case (a few tenths of a CPU second), and most suites hold
# only a few cases. Consecutive suites share a process while together they hold at most
# GROUP_CASES cases; a suite with more runs alone. A test is named by its suites
# (<prefix>.<suite>+<prefix>.<suite>...) and a failure by its case in the output.
#
# With STATEMENT_LOG_DIR, the process of group n writes the statements its database connections
# ran to <dir>/<n>.log (NORVS_STATEMENT_LOG, tests/support/MariaDbServer.h), and one more test,
# <prefix>.statements_run_on_mariadb, runs after all of them and fails for every statement of
# the statement file that none ran (tests/data/server/check_statements_run.py).
if(NOT DEFINED GROUP_CASES)
  set(GROUP_CASES 1)
endif()
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests\n")
set(group_suites)
set(group_cases 0)
set(group_names_written)
macro(norvs_write_group)
  if(group_suites)
    # Every suite keeps its own <prefix>.<suite> in the name, so that `ctest -R` on a suite
    # still finds the process that runs it.
    list(TRANSFORM group_suites PREPEND "${TEST_NAME}." OUTPUT_VARIABLE group_names)
    list(JOIN group_names "+" group_name)
    list(TRANSFORM group_suites APPEND ".*" OUTPUT_VARIABLE group_filters)
    list(JOIN group_filters ":" group_filter)
    string(APPEND content
      "add_test([==[${group_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${group_filter}]==])\n"
      "set_tests_properties([==[${group_name}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
    if(STATEMENT_LOG_DIR)
      list(LENGTH group_names_written group_index)
      string(APPEND content
        "set_tests_properties([==[${group_name}]==] PROPERTIES ENVIRONMENT "
        "[==[NORVS_STATEMENT_LOG=${STATEMENT_LOG_DIR}/${group_index}.log]==])\n")
    endif()
    list(APPEND group_names_written "${group_name}")
  endif()
  set(group_suites)
  set(group_cases 0)
endmacro()
# Cases per suite, in the listing's order.
set(suites)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end their name with a dot; a typed or
  # parameterised suite is followed by a comment. Case lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
foreach(suite IN LISTS suites)
  math(EXPR with "${group_cases} + ${cases_${suite}}")
  if(with GREATER GROUP_CASES)
    norvs_write_group()
  endif()
  list(APPEND group_suites "${suite}")
  math(EXPR group_cases "${group_cases} + ${cases_${suite}}")
endforeach()
norvs_write_group()
if(STATEMENT_LOG_DIR)
  file(MAKE_DIRECTORY "${STATEMENT_LOG_DIR}")
  list(LENGTH group_names_written group_count)
  set(check_name "${TEST_NAME}.statements_run_on_mariadb")
  string(APPEND content
    "add_test([==[${check_name}]==] /usr/bin/python3 "
    "[==[${SOURCE_DIR}/tests/data/server/check_statements_run.py]==] [==[${SOURCE_DIR}]==] "
    "[==[${STATEMENT_LOG_DIR}]==] ${group_count})\n"
    "set_tests_properties([==[${check_name}]==] PROPERTIES TIMEOUT 60 DEPENDS "
    "[==[${group_names_written}]==])\n")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
