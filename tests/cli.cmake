add_executable(cli_test cli_test.cpp)
target_compile_definitions(cli_test PRIVATE POSTROOM_VERSION="${PROJECT_VERSION}")
target_link_libraries(cli_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
gtest_discover_tests(cli_test)
