# The build refuses an include that steps out of its folder: the check on
# its fixtures, and on the tree itself.
add_test(NAME layers.relative-includes
  COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_SOURCE_DIR}/cmake/CheckRelativeIncludes.cmake
          -DHERE=${CMAKE_CURRENT_LIST_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/CheckRelativeIncludesTest.cmake)
add_test(NAME layers.relative-includes-tree
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/src -P ${CMAKE_SOURCE_DIR}/cmake/CheckRelativeIncludes.cmake)
set_tests_properties(layers.relative-includes layers.relative-includes-tree PROPERTIES LABELS tools TIMEOUT 60)
