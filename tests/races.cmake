# Runs started together in one folder of 2,000 messages.
add_test(NAME races
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/races_test.py
                 $<TARGET_FILE:postroom>)
set_tests_properties(races PROPERTIES TIMEOUT 600)
