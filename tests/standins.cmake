# Stand-ins the tests and the benchmarks share, free of the test framework:
# the vhci_hcd stand-in, a remote USB device on a loopback server, a stock
# ENet peer. Compiled once here, linked by every program that uses them.
set(QB_TEST_STANDIN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/usb/VhciStandIn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb/RemoteUsbDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery/StockEnetPeer.cpp)
add_library(qbtest_standins STATIC ${QB_TEST_STANDIN_SOURCES})
target_include_directories(qbtest_standins PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/usb)
target_link_libraries(qbtest_standins PUBLIC qb_app)
qb_bench_precompiled_headers(qbtest_standins)
