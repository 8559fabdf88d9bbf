"""The host's check of what qemu's sound card played (qemu_usb_vm.py
--check-wav): a file with both rounds whole passes; a lost, repeated,
swapped or changed frame, or rounds mixed, fails.

Run: /usr/bin/python3 -m unittest test_qemu_usb_check (in tests/vm)
"""

import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_usb_vm as t  # noqa: E402

FRAMES = 70000      # past 65536, so that the number's upper bits count


def wav(body):
    header = b'RIFF' + struct.pack('<I', 36 + len(body)) + b'WAVEfmt ' + struct.pack(
        '<IHHIIHH', 16, 1, 2, 48000, 192000, 4, 16) + b'data' + struct.pack('<I', len(body))
    return header + body


class CheckWavTest(unittest.TestCase):

    def check(self, body):
        with tempfile.NamedTemporaryFile(suffix='.wav') as f:
            f.write(wav(body))
            f.flush()
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                ok = t.check_wav(f.name, FRAMES)
        return ok, out.getvalue()

    def test_faults_in_the_played_file_are_found(self):
        silence = bytes(4 * 480)
        one, two = t.pattern(1, FRAMES), t.pattern(2, FRAMES)
        spoilt = bytearray(two)
        spoilt[4 * 66000 + 2] ^= 0x01            # the upper bits of a frame's number
        cases = [
            ('both rounds whole, silence around them', silence + one + silence + two + silence, True),
            ('a frame lost', one[:4000] + one[4004:] + two, False),
            ('a frame twice', one[:4004] + one[4000:] + two, False),
            ('two frames swapped', one[:4000] + one[4004:4008] + one[4000:4004] + one[4008:] + two, False),
            ('one bit changed', one + bytes(spoilt), False),
            ('the second round missing', one, False),
            ('rounds mixed', one[:400] + two[:400] + one[400:] + two[400:], False),
        ]
        for what, body, want in cases:
            with self.subTest(what):
                ok, text = self.check(body)
                self.assertEqual(ok, want, text)


if __name__ == '__main__':
    unittest.main()
