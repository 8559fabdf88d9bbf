# Each fuzz target runs for a few seconds from its seed inputs (fuzz/corpus);
# what it finds is left in fuzz/findings of the build directory. The targets
# are built by the build (the fuzzers step), never here.
if(QB_BUILD_FUZZ)
  set(QB_FUZZ_SECONDS 5 CACHE STRING "How long ctest runs each fuzz target")
  foreach(name server_message usbip mdns_reply rendezvous_datagram payload_event read_msg command_request
               rendezvous_session bind_answer usb_road)
    set(found ${QB_FUZZ_DIR}/findings/${name})
    file(MAKE_DIRECTORY ${found}/corpus)
    add_test(NAME fuzz.${name}
      COMMAND ${QB_FUZZ_DIR}/${name}_fuzzer -max_total_time=${QB_FUZZ_SECONDS} -max_len=70000 -timeout=10
              -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${found}/
              ${found}/corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()

# The seed inputs in the tree are what fuzz/make-corpus makes now: a command
# added to the command table without a seed, or a seed left behind by a
# changed layout, fails here.
add_test(NAME fuzz.seeds
  COMMAND sh -c "out=$(mktemp -d) && /usr/bin/python3 \"$1/fuzz/make-corpus\" \"$out\" && diff -r \"$out\" \"$1/fuzz/corpus\"; status=$?; rm -rf \"$out\"; exit $status"
          sh ${CMAKE_SOURCE_DIR})
set_tests_properties(fuzz.seeds PROPERTIES LABELS fuzz TIMEOUT 120)
