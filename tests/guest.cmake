# postroom in a guest kernel under qemu (no KVM needed): the kernel's own
# vfat, exfat and ntfs3 drivers and NFSv3, NFSv4.2 and SMB 3.1.1 shares
# served inside the guest. Off by default: it downloads the kernel package
# and takes a long while; tests/guest/run.py lists the packages it needs.
# A guest that does not boot, or a package that is missing, fails the test.
# POSTROOM_GUEST_SAMPLE runs CI's sample instead of the full set: every file
# system's matrix with a smaller bulk case and fewer fault points, within
# 25 minutes on two cores.
option(POSTROOM_GUEST "test in a guest kernel under qemu" OFF)
option(POSTROOM_GUEST_SAMPLE "the guest's CI sample, not the full set" OFF)
if(POSTROOM_GUEST)
  if(POSTROOM_GUEST_SAMPLE)
    set(postroom_guest_args --bulk 20 --sample 1 --timeout 2100)
    set(postroom_guest_timeout 2400)
  else()
    set(postroom_guest_args)
    set(postroom_guest_timeout 3600)
  endif()
  add_test(NAME guest
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/guest/run.py
                   --postroom $<TARGET_FILE:postroom> ${postroom_guest_args})
  # Alone: TCG needs both of a small machine's cores, and the timing tests
  # beside it would run out of their time.
  set_tests_properties(guest PROPERTIES TIMEOUT ${postroom_guest_timeout}
                                        RUN_SERIAL TRUE)
endif()
