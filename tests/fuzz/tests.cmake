# A short fuzzing run of the server-message dispatch path, in the plain build
# only: the fuzz build brings its own sanitizers.
if(QB_SANITIZE STREQUAL "")
  find_program(QB_CLANGXX clang++)
  if(QB_CLANGXX)
    add_test(NAME server_message_fuzz
             COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzz --seconds 25 --build-dir ${CMAKE_BINARY_DIR}/fuzz)
    set_tests_properties(server_message_fuzz PROPERTIES LABELS fuzz TIMEOUT 900)
  endif()
endif()
