# A folder others may write, and a neighbour who plants links, makes its
# folders first, swaps one mid-run or holds the lock: root runs it as two
# users through setpriv(1); skipped otherwise.
add_test(NAME neighbours
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/neighbours_test.py
                 $<TARGET_FILE:postroom>)
set_tests_properties(neighbours PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
