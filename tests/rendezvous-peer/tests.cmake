# Self-test of the stand-in rendezvous service (rdvpeer.py), which the
# discovery tests drive. Debian's python3-cryptography is only seen by
# /usr/bin/python3.
add_test(NAME rendezvous-peer.selftest
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_CURRENT_LIST_DIR} -p "test_*.py")
set_tests_properties(rendezvous-peer.selftest PROPERTIES LABELS discovery TIMEOUT 60)
