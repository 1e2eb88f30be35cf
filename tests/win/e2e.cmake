# The end-to-end tests of the Windows build, under Wine: the groups of
# tests/*.cmake call strace, FIFOs and POSIX's processes.
add_executable(run_win_test ${CMAKE_CURRENT_LIST_DIR}/run_win_test.cpp)
target_link_libraries(run_win_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
gtest_discover_tests(run_win_test)

# Every call of a run failed in turn, in the program's own process.
include(${CMAKE_CURRENT_LIST_DIR}/../inject.cmake)

# The numbered names of long chains, and the run's own cases: those that
# need what Windows has not (a shell's prefix, FIFOs and symbolic links,
# strace, ulimit) or names Windows refuses where Linux takes them
# (run_win_test has those) skip themselves.
foreach(group chain run)
  include(${CMAKE_CURRENT_LIST_DIR}/../${group}.cmake)
  target_compile_options(${group}_test PRIVATE
                         -include ${CMAKE_CURRENT_LIST_DIR}/posix_compat.h)
endforeach()
