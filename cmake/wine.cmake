# Tests of the cross build run under Wine: a wrapper in the build tree as
# the emulator, and a CTest fixture that starts one wineserver for the
# whole run and stops it at the end.
find_program(POSTROOM_WINESERVER NAMES wineserver64 wineserver
             PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(POSTROOM_WINESERVER NAMES wineserver)
if(NOT POSTROOM_WINE64 OR NOT POSTROOM_WINESERVER)
  message(FATAL_ERROR "Wine not found (apt-get install -y wine wine64)")
endif()
set(POSTROOM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine.sh.in ${CMAKE_BINARY_DIR}/wine.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine.sh)

if(BUILD_TESTING)
  add_test(NAME wine_up COMMAND ${CMAKE_BINARY_DIR}/wine.sh up)
  add_test(NAME wine_down COMMAND ${CMAKE_BINARY_DIR}/wine.sh down)
  set_tests_properties(wine_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_down PROPERTIES FIXTURES_CLEANUP wine)
endif()

# Every program of the build imports only Windows' own DLLs.
find_program(POSTROOM_OBJDUMP NAMES ${POSTROOM_MINGW}-objdump x86_64-w64-mingw32-objdump)
function(postroom_check_imports)
  if(NOT BUILD_TESTING OR NOT POSTROOM_OBJDUMP)
    return()
  endif()
  set(programs)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      list(APPEND programs $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  add_test(NAME imports
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${POSTROOM_OBJDUMP}
                   "-DPROGRAMS=${programs}" -P ${PROJECT_SOURCE_DIR}/cmake/imports.cmake)
endfunction()

# A unit test binary is one CTest test under Wine: listing its cases first
# would run Wine at build time. The cases that need what Windows lacks
# (FIFOs, say) skip themselves and say why; the test's own PROPERTIES come
# last, so that they win.
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600
                       ${arg_PROPERTIES})
endfunction()
