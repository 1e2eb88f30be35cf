# The status line on a terminal, under a pseudo-terminal; none in a file.
add_test(NAME progress
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.py
                 $<TARGET_FILE:postroom>)
set_tests_properties(progress PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
