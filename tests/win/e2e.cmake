# The end-to-end tests of the Windows build, under Wine: the groups of
# tests/*.cmake call strace, FIFOs and POSIX's processes.
add_executable(run_win_test ${CMAKE_CURRENT_LIST_DIR}/run_win_test.cpp)
target_link_libraries(run_win_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
gtest_discover_tests(run_win_test)

# Every call of a run failed in turn, in the program's own process.
include(${CMAKE_CURRENT_LIST_DIR}/../inject.cmake)

# The numbered names of long chains, across runs and the reading window; the
# case that fails a call through strace is Linux's alone.
add_executable(chain_test ${CMAKE_CURRENT_LIST_DIR}/../chain_test.cpp)
target_compile_options(chain_test PRIVATE
                       -include ${CMAKE_CURRENT_LIST_DIR}/posix_compat.h)
target_link_libraries(chain_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
set(POSTROOM_WINE_FILTER_chain_test "-ChainTest.ChainGoesOnAcrossBatchesAndRuns")
gtest_discover_tests(chain_test)

# The run's own cases; left out are those that need what Windows has not
# (a shell's prefix, FIFOs and symbolic links, strace, ulimit) and the
# names Windows refuses where Linux takes them (run_win_test has those).
add_executable(run_test ${CMAKE_CURRENT_LIST_DIR}/../run_test.cpp)
target_compile_options(run_test PRIVATE
                       -include ${CMAKE_CURRENT_LIST_DIR}/posix_compat.h)
target_link_libraries(run_test PRIVATE postroom_harness postroom_common postroom_warnings GTest::gtest_main)
set(POSTROOM_WINE_FILTER_run_test "-RunTest.RemovedWorkingDirectoryIsAFailure:RunTest.TakenCopyNameGivesTheNextNumber:RunTest.UnreadableMessageIsToldAndStays:RunTest.FailedCallsKeepTheMessageAndNoPartialCopy:RunTest.LowDescriptorLimitStillFilesEveryMessage:RunTest.UnusableNameIsToldAndTheMessageMovesWithoutThatCopy")
gtest_discover_tests(run_test)
