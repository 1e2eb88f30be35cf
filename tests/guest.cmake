# postroom in a guest kernel under qemu (no KVM needed): the kernel's own
# vfat, exfat and ntfs3 drivers and NFSv3, NFSv4.2 and SMB 3.1.1 shares
# served inside the guest. Off by default: it downloads the kernel package
# and takes a long while; tests/guest/run.py lists the packages it needs.
# A guest that does not boot, or a package that is missing, fails the test.
option(POSTROOM_GUEST "test in a guest kernel under qemu" OFF)
if(POSTROOM_GUEST)
  add_test(NAME guest
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/run.py
                   --postroom $<TARGET_FILE:postroom>)
  set_tests_properties(guest PROPERTIES TIMEOUT 3600 RUN_SERIAL TRUE)
endif()
