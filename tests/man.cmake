# The manual page: groff must format it without a single warning, and the
# version it names, in the text and in the footer, must be the program's.
#
# Included from tests/CMakeLists.txt, this file registers the test; run as
#   cmake -DGROFF=<groff> -DPAGE=<postroom.1> -DVERSION=<x.y.z> -P man.cmake
# it is the test.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${GROFF}" -ww -z -mdoc -Tutf8 "${PAGE}"
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -ww -mdoc on ${PAGE} (status ${status}):\n${warnings}")
  endif()
  file(READ "${PAGE}" page)
  string(FIND "${page}" "postroom ${VERSION}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} does not name the version postroom ${VERSION}")
  endif()
  # the footer of every rendered page names the program and its version
  string(REGEX MATCH "\n\\.Os [^\n]*" os "${page}")
  if(NOT os STREQUAL "\n.Os postroom ${VERSION}")
    message(FATAL_ERROR "${PAGE}: the footer is '${os}', not '.Os postroom ${VERSION}'")
  endif()
  return()
endif()

find_program(POSTROOM_GROFF groff)
if(POSTROOM_GROFF)
  add_test(NAME man_page
           COMMAND ${CMAKE_COMMAND} -DGROFF=${POSTROOM_GROFF}
                   -DPAGE=${PROJECT_SOURCE_DIR}/man/postroom.1
                   -DVERSION=${PROJECT_VERSION}
                   -P ${CMAKE_CURRENT_LIST_FILE})
else()
  message(STATUS "groff not found: the manual page test is not registered")
endif()
