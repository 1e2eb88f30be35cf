add_executable(hostile_test hostile_test.cpp)
target_link_libraries(hostile_test PRIVATE postroom_harness postroom_warnings GTest::gtest_main)
gtest_discover_tests(hostile_test PROPERTIES TIMEOUT 300)

# Makes large allocations fail inside the program under test.
add_library(alloc_shim MODULE alloc_shim.cpp)
target_compile_definitions(hostile_test PRIVATE ALLOC_SHIM="$<TARGET_FILE:alloc_shim>")
add_dependencies(hostile_test alloc_shim)
