# Kernel-facing tests that run in a qemu guest with vhci_hcd (tests/vm/run-in-vm).
# Included from tests/CMakeLists.txt; select them with "ctest -L vm", leave them
# out with "ctest -LE vm".
set(QB_VM_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(vhci_smoke ${QB_VM_DIR}/vhci_smoke.cpp)
target_link_libraries(vhci_smoke PRIVATE Threads::Threads)

# The harness's own limit stays below ctest's, so that a hang is reported by
# the harness (with the guest's blocked tasks) rather than killed by ctest.
add_test(NAME vm.vhci_smoke
  COMMAND ${QB_VM_DIR}/run-in-vm --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 240 $<TARGET_FILE:vhci_smoke>)
set_tests_properties(vm.vhci_smoke PROPERTIES LABELS vm TIMEOUT 300)

# The USB bridge's kernel side against the real vhci_hcd: granted devices are
# enumerated, carry data through usbfs and go again on unbind.
add_executable(usbip_bridge_vm ${QB_VM_DIR}/usbip_bridge_vm.cpp)
target_link_libraries(usbip_bridge_vm PRIVATE qbtest_support qbtest_standins)
qb_test_precompiled_headers(usbip_bridge_vm)
add_test(NAME vm.usbip_bridge
  COMMAND ${QB_VM_DIR}/run-in-vm --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 240 $<TARGET_FILE:usbip_bridge_vm>)
set_tests_properties(vm.usbip_bridge PROPERTIES LABELS vm TIMEOUT 300)

# The kernel's own usbtest cases on a dummy_hcd gadget, directly and then
# through the whole client and the usbfs test server (tests/peer); the second
# run spoils every tenth bulk IN answer at the server and must see the cases
# fail.
add_test(NAME vm.usbtest
  COMMAND ${QB_VM_DIR}/usbtest-vm $<TARGET_FILE:qbclient> --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 300)
set_tests_properties(vm.usbtest PROPERTIES LABELS vm TIMEOUT 360)
add_test(NAME vm.usbtest_fault
  COMMAND ${QB_VM_DIR}/usbtest-vm $<TARGET_FILE:qbclient> --name usbtest_fault --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 240
    -- --flip-every 10)
set_tests_properties(vm.usbtest_fault PROPERTIES LABELS vm TIMEOUT 300)

# A server killed while bulk reads stream through the client: the reads come
# back with an error within the bound, the port is freed without a device
# reset, and the device is used again once the server is back.
add_test(NAME vm.link_loss
  COMMAND ${QB_VM_DIR}/usbtest-vm $<TARGET_FILE:qbclient> --name linkloss_vm --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 300
    -- --link-loss)
set_tests_properties(vm.link_loss PROPERTIES LABELS vm TIMEOUT 360)

# Bulk loopback speed through usbfs on a dummy_hcd gadget: directly, through
# the kernel's own USB/IP (usbip-host to vhci_hcd over loopback TCP) and
# through the client's road to a usbfs server, printed side by side, never
# judged. ctest runs the smoke variant (a few hundred requests a row, every
# byte checked); tests/vm/README.md says how to run the full one.
if(QB_SANITIZE STREQUAL "")
  add_executable(usbip_speed_vm ${QB_VM_DIR}/usbip_speed_vm.cpp)
  target_include_directories(usbip_speed_vm PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/usb)
  target_link_libraries(usbip_speed_vm PRIVATE qb_app)
  qb_bench_precompiled_headers(usbip_speed_vm)
  add_test(NAME vm.usbip_speed
    COMMAND ${QB_VM_DIR}/run-in-vm --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 240
      --module dummy_hcd --module libcomposite --module usb_f_ss_lb --module usbip-host
      $<TARGET_FILE:usbip_speed_vm> --quick)
  set_tests_properties(vm.usbip_speed PROPERTIES LABELS vm TIMEOUT 300)
endif()

# qemu's own USB sound card (isochronous OUT) and keyboard (interrupt IN) on
# its xHCI controller, served by the usbfs test server and used through the
# whole client by the kernel's class drivers: aplay's pattern must reach the
# sound file qemu writes on the host whole and in order, through the compact
# isochronous messages and through the older ones, and the keys typed through
# qemu's monitor must arrive as the same input events.
add_test(NAME vm.qemu_usb
  COMMAND ${QB_VM_DIR}/qemu-usb-vm $<TARGET_FILE:qbclient> --build-dir ${CMAKE_CURRENT_BINARY_DIR} --timeout 300)
# Isochronous streams keep time: beside other guests on a busy machine the
# road stalls past the sound driver's patience, so this one runs alone.
set_tests_properties(vm.qemu_usb PROPERTIES LABELS vm TIMEOUT 360 RUN_SERIAL ON)
# Its check of the sound file, on its own (no VM): lost, repeated, swapped or
# changed frames and mixed rounds must fail it.
add_test(NAME vmcheck.qemu_usb_wav
  COMMAND /usr/bin/python3 -m unittest test_qemu_usb_check
  WORKING_DIRECTORY ${QB_VM_DIR})
set_tests_properties(vmcheck.qemu_usb_wav PROPERTIES LABELS usb TIMEOUT 120)
# The guests run longest and keep their processors busy: ctest starts them
# first, beside the short tests that mostly wait, rather than last by
# themselves.
get_property(QB_VM_TESTS DIRECTORY PROPERTY TESTS)
list(FILTER QB_VM_TESTS INCLUDE REGEX "^vm\\.")
# The whole test command runs three tests a processor, since most of them
# wait far more than they compute; a guest computes all the time (its
# processor is emulated) and takes the share of a whole processor.
set_tests_properties(${QB_VM_TESTS} PROPERTIES COST 1000 PROCESSORS 3)
