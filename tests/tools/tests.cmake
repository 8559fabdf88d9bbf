# What tools/run-client and tools/test-all install, with the package tools
# replaced by recorders (nothing is installed).
add_test(NAME tools.install-lists COMMAND ${CMAKE_CURRENT_LIST_DIR}/install-lists-test)
set_tests_properties(tools.install-lists PROPERTIES LABELS tools TIMEOUT 60)
