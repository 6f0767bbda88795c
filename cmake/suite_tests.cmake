# Run by ctest (a test include file): lists orvex_tests' suites and adds
# one test per suite. ORVEX_TEST_PROGRAM and ORVEX_TEST_EMULATOR are set by
# the file that includes this one.
if(NOT EXISTS "${ORVEX_TEST_PROGRAM}")
  # Not built yet: a test that says so rather than none at all.
  add_test(orvex_tests_not_built "${ORVEX_TEST_PROGRAM}")
  return()
endif()
execute_process(COMMAND ${ORVEX_TEST_EMULATOR} "${ORVEX_TEST_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
if(NOT listed EQUAL 0)
  add_test(orvex_tests_cannot_list ${ORVEX_TEST_EMULATOR} "${ORVEX_TEST_PROGRAM}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ..."; tests are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" ${ORVEX_TEST_EMULATOR} "${ORVEX_TEST_PROGRAM}" --gtest_brief=1 "--gtest_filter=${suite}.*")
  endif()
endforeach()
