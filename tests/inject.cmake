add_executable(inject_test inject_test.cpp)
target_link_libraries(inject_test PRIVATE postroom_harness postroom_sweep postroom_fault postroom_face postroom_warnings GTest::gtest_main)
# Under Wine every file call crosses into wineserver: the same sweep takes
# 300 to 450 s a case there on a loaded machine.
if(WIN32)
  set(postroom_inject_timeout 1500)
else()
  set(postroom_inject_timeout 600)
endif()
gtest_discover_tests(inject_test PROPERTIES TIMEOUT ${postroom_inject_timeout})
