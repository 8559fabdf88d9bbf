# The usbfs test server's own checks (no device needed); Debian's python3-lz4
# is seen only by /usr/bin/python3.
add_test(NAME peer.usbfs_server
  COMMAND /usr/bin/python3 -m unittest test_usbfs_server
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(peer.usbfs_server PROPERTIES LABELS usb TIMEOUT 120)

# The test server's self-test: its message builders and its answers.
add_test(NAME peer.selftest
  COMMAND /usr/bin/python3 -m unittest test_qbpeer
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(peer.selftest PROPERTIES LABELS server TIMEOUT 120)
