# The end-to-end scenarios on every file system of the matrix, each mounted
# by the test itself (root; skipped with the reason when not root and not
# in CI), and a sample of the kill and failure sweeps on FAT32 and NTFS.
# The sweeps, slow on FUSE, run in the plain build only: the sanitizer
# build sweeps on ext4 (faults) and files on the whole matrix (fsmatrix).
add_test(NAME fsmatrix
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fsmatrix_test.py
                 $<TARGET_FILE:postroom>)
set_tests_properties(fsmatrix PROPERTIES
                     TIMEOUT 1800 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
if(NOT CMAKE_CXX_FLAGS MATCHES "fsanitize")
  add_test(NAME fsmatrix_faults
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fsmatrix_test.py
                   $<TARGET_FILE:postroom> --faults)
  set_tests_properties(fsmatrix_faults PROPERTIES
                       TIMEOUT 1800 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                       ENVIRONMENT POSTROOM_LINUX_CALLS=${POSTROOM_LINUX_CALLS})
endif()
