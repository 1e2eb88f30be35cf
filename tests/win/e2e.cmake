# The end-to-end tests of the Windows build, under Wine: the groups of
# tests/*.cmake call strace, FIFOs and POSIX's processes.
add_executable(run_win_test ${CMAKE_CURRENT_LIST_DIR}/run_win_test.cpp)
target_link_libraries(run_win_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
gtest_discover_tests(run_win_test)

# Every call of a run failed in turn, in the program's own process.
include(${CMAKE_CURRENT_LIST_DIR}/../inject.cmake)
