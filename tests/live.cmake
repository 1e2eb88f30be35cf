# A folder that changes under the run, and messages that would make a run
# endless.
add_test(NAME live
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/live_test.py
                 $<TARGET_FILE:postroom>
                 $<IF:$<BOOL:${POSTROOM_PORTABLE}>,noholes,holes>)
set_tests_properties(live PROPERTIES TIMEOUT 300)
