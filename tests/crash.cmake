# Power cuts at the block level: a recorder of block writes and cache
# flushes (a FUSE file system of one file under a loop device), and a sweep
# that mounts every crash state of a recorded run and checks the tree.
# Built only where libfuse3 is found; the sweep needs root, loop devices and
# /dev/fuse, and the file systems' tools (.ci/run installs them).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
endif()
if(NOT FUSE3_FOUND)
  message(STATUS "libfuse3 not found: the crash sweep is not built")
  return()
endif()
# What the sweep shows is how the file systems keep the program's writes;
# the sanitizers' build adds nothing to that and would double its time.
if(CMAKE_CXX_FLAGS MATCHES "sanitize")
  return()
endif()

add_executable(crash_recorder crash/recorder.cpp)
target_link_libraries(crash_recorder PRIVATE PkgConfig::FUSE3 postroom_warnings)

# A bounded sample on each file system: postroom must keep every message,
# and the contender (copies never flushed) must be caught losing some.
# ntfs-3g writes its folder indexes and file records with no journal, so
# some states of the drive's order are torn by the file system itself (a
# name listed twice, a listed name that cannot be looked up, a flushed name
# gone that the run never removed): the sweep tells them apart (strace
# shows it the names the run removes) and judges every other state.
add_test(NAME crash
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/crash/sweep.py
                 --postroom $<TARGET_FILE:postroom>
                 --recorder $<TARGET_FILE:crash_recorder>
                 --contender ${CMAKE_CURRENT_SOURCE_DIR}/crash/contender.sh
                 --sample --budget 40 --contender-budget 80)
set_tests_properties(crash PROPERTIES TIMEOUT 1500 RUN_SERIAL TRUE
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT POSTROOM_LINUX_CALLS=${POSTROOM_LINUX_CALLS})
