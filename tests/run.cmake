add_executable(run_test run_test.cpp)
target_link_libraries(run_test PRIVATE postroom_harness postroom_common postroom_warnings GTest::gtest_main)
gtest_discover_tests(run_test)
