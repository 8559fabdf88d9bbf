"""Self-test of the stand-in rendezvous service's crypto and layouts."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rdvpeer  # noqa: E402


class Crypto(unittest.TestCase):
    def test_key_agreement_on_the_wire_is_rfc7748_reversed(self):
        # RFC 7748, section 6.1.
        alice = rdvpeer.KeyPair(bytes.fromhex(
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
        bob_public = bytes.fromhex(
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
        shared = bytes.fromhex(
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
        self.assertEqual(alice.public_wire(), bytes.fromhex(
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")[::-1])
        self.assertEqual(alice.shared_wire(bob_public[::-1]), shared[::-1])

    def test_cipher_is_per_datagram_and_reversible(self):
        key = bytes(range(32))
        plain = rdvpeer.datagram([(0, b"\x03"), (89, b"\xff")])
        sealed = rdvpeer.encrypt(plain, key)
        self.assertEqual(len(sealed), 90)
        self.assertEqual(sealed, rdvpeer.encrypt(plain, key))
        self.assertNotEqual(sealed, plain)
        self.assertEqual(rdvpeer.decrypt(sealed, key), plain)

    def test_endpoint_is_port_then_address_in_network_order(self):
        self.assertEqual(rdvpeer.endpoint_bytes(("127.0.0.2", 0x1f90)).hex(), "1f907f000002")


class Program(unittest.TestCase):
    def test_refuses_addresses_off_loopback(self):
        run = subprocess.run([sys.executable, rdvpeer.__file__, "--rendezvous", "192.0.2.2"],
                             input="", capture_output=True, text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("only loopback", run.stderr)


if __name__ == "__main__":
    unittest.main()
