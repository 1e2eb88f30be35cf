# A kill or a failing system call at every instant of a run: strace stops
# or fails each call in turn, and the tree must stay whole.
add_test(NAME faults
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.py
                 $<TARGET_FILE:postroom>)
set_tests_properties(faults PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
                     ENVIRONMENT POSTROOM_LINUX_CALLS=${POSTROOM_LINUX_CALLS})
