# Runs postroom on a fresh copy of the sample inbox and shows what it did.
# cmake -DPOSTROOM=<binary> -DINBOX=<examples/inbox> -DWORK=<folder> -P demo.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(GLOB messages "${INBOX}/*")
file(COPY ${messages} DESTINATION "${WORK}")

message("== postroom in ${WORK}")
execute_process(COMMAND "${POSTROOM}" WORKING_DIRECTORY "${WORK}"
                ERROR_VARIABLE notes RESULT_VARIABLE status)
message("${notes}exit status ${status}\n")

message("== the folder afterwards")
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${WORK}" "${WORK}/*")
list(SORT entries)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "[^/]+/" "    " shown "${entry}")
  if(IS_DIRECTORY "${WORK}/${entry}")
    message("${shown}/")
  else()
    message("${shown}")
  endif()
endforeach()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "postroom reported a failure")
endif()
