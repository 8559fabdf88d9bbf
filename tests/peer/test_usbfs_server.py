"""The usbfs test server's side that needs no device: requests turned into
URBs, completed URBs turned into answers, what it answers itself, unlinks
and the fault switch.  usbfs is replaced by a recorder; the device's sysfs
attributes are a few files.

Run: /usr/bin/python3 -m unittest discover -s tests/peer
"""

import ctypes
import os
import queue
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qbpeer as q  # noqa: E402
import usbfs  # noqa: E402
import usbfs_server  # noqa: E402

H = bytes.fromhex
DEVICE = H('12 01 0002 00 00 00 40 2505 a0a4 0106 01 02 03 01')
CONFIG = H('09 02 2000 01 01 00 80 32  09 04 00 00 02 ff 00 00 00'
           '07 05 81 02 0002 00  07 05 01 02 0002 00')


class FakeUsb:
    """Records submits and discards; a test completes URBs by hand."""
    interfaces = [0]

    def __init__(self):
        self.submitted = queue.Queue()
        self.discarded = []
        self.calls = []
        self.completed = queue.Queue()

    def submit(self, urb):
        self.submitted.put(urb)

    def discard(self, urb):
        self.discarded.append(urb)

    def reap(self, timeout):
        try:
            return [self.completed.get(timeout=timeout)]
        except queue.Empty:
            return []

    def set_interface(self, interface, alt):
        self.calls.append(('set_interface', interface, alt))

    def clear_halt(self, endpoint):
        self.calls.append(('clear_halt', endpoint))

    def close(self):
        pass

    def next_urb(self):
        return self.submitted.get(timeout=5)

    def complete(self, urb, status=0, data=b'', actual=None, offset=0):
        ctypes.memmove(urb.buffer + offset, data, len(data))
        urb.status = status
        urb.actual_length = len(data) if actual is None else actual
        self.completed.put(ctypes.addressof(urb))


class Link:
    id = 1

    def __init__(self):
        self.sent = queue.Queue()

    def send(self, msg, auto=False):
        self.sent.put(msg)

    def answer(self):
        return self.sent.get(timeout=5)


def bulk(ep, length, tag=1, data=b'', kind=3, flags=0):
    return q.pack_message(q.T.BULK_INT_TRANSFER, struct.pack('<IBIi', ep, flags, kind, length) + data,
                          tag=tag, address=1, timeout=3000)


def ctrl(bm, br, wv, wi, wl, tag=1, data=b'', flags=0):
    return q.pack_message(q.T.CTRL_TRANSFER, struct.pack('<II', 0, flags) +
                          struct.pack('<BBHHH', bm, br, wv, wi, wl) + data, tag=tag, address=1)


def iso(mtype, ep, lens, tag=1, data=b''):
    return q.pack_message(mtype, struct.pack('<IBIII', ep, 4, sum(lens), 0, len(lens)) +
                          b''.join(struct.pack('<III', ln, 0, 0) for ln in lens) + data, tag=tag, address=1)


def iso_answer(msg):
    """type, tag, the value at 33, error count, start frame, what follows."""
    h = q.parse_header(msg)
    return (h.type, h.tag) + struct.unpack_from('<iii', msg, 33) + (bytes(msg[45:]),)


def bulk_answer(msg):
    h = q.parse_header(msg)
    return h.type, h.tag, struct.unpack_from('<i', msg, 33)[0], bytes(msg[37:])


def ctrl_answer(msg):
    h = q.parse_header(msg)
    status, actual = struct.unpack_from('<ii', msg, 41)
    return h.type, h.tag, status, actual, bytes(msg[49:])


class UsbfsServerTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        attrs = {'idVendor': '0525', 'idProduct': 'a4a0', 'speed': '480', 'manufacturer': 'M',
                 'product': 'P', 'serial': 'S1', 'bConfigurationValue': '1'}
        for name, text in attrs.items():
            with open(os.path.join(self.dir.name, name), 'w') as f:
                f.write(text + '\n')
        with open(os.path.join(self.dir.name, 'descriptors'), 'wb') as f:
            f.write(DEVICE + CONFIG)
        self.usb = FakeUsb()
        self.link = Link()
        self.device = None

    def tearDown(self):
        if self.device is not None:
            self.device.close()
        self.dir.cleanup()

    def make(self, flip_every=0):
        self.device = usbfs_server.UsbfsDevice(self.dir.name, 1, flip_every, self.usb)
        return self.device

    def test_the_device_record_and_bind_ack_carry_its_own_descriptors(self):
        d = self.make()
        self.assertEqual((d.vid, d.pid, d.speed, d.product), (0x0525, 0xa4a0, 2, 'P'))
        self.assertEqual(d.bind_ack(1)[37], 2)
        self.assertEqual(d.descriptors.block()[:len(DEVICE + CONFIG)], DEVICE + CONFIG)
        self.assertEqual(d.descriptors.first_interface(), (1, 0xff, 0, 0))

    def test_requests_become_urbs_as_asked(self):
        # (request, URB type, endpoint, flags, buffer length, buffer start)
        cases = [
            (bulk(0x81, 512, flags=2), usbfs.URB_TYPE_BULK, 0x81, usbfs.URB_SHORT_NOT_OK, 512, b''),
            (bulk(0x01, 5, data=b'hello'), usbfs.URB_TYPE_BULK, 0x01, 0, 5, b'hello'),
            (bulk(0x83, 8, kind=1), usbfs.URB_TYPE_INTERRUPT, 0x83, 0, 8, b''),
            (ctrl(0x80, 6, 0x0100, 0, 18), usbfs.URB_TYPE_CONTROL, 0, 0, 26, H('8006000100001200')),
            (ctrl(0x40, 0x5b, 0, 0, 3, data=b'abc', flags=2), usbfs.URB_TYPE_CONTROL, 0,
             usbfs.URB_SHORT_NOT_OK, 11, H('405b000000000300') + b'abc'),
        ]
        d = self.make()
        for req, urb_type, ep, flags, length, start in cases:
            with self.subTest(req=req.hex()):
                self.assertIsNone(d.answer_usb(self.link, req))
                urb = self.usb.next_urb()
                self.assertEqual((urb.type, urb.endpoint, urb.flags, urb.buffer_length),
                                 (urb_type, ep, flags, length))
                self.assertEqual(ctypes.string_at(urb.buffer, len(start)), start)

    def test_completed_urbs_are_answered_with_their_status_length_and_data(self):
        d = self.make()
        d.answer_usb(self.link, bulk(0x81, 512, tag=7))
        self.usb.complete(self.usb.next_urb(), data=b'\x01\x02\x03')
        self.assertEqual(bulk_answer(self.link.answer()), (q.T.BULK_INT_TRANSFER_ACK, 7, 3, b'\x01\x02\x03'))

        d.answer_usb(self.link, bulk(0x81, 512, tag=8))
        self.usb.complete(self.usb.next_urb(), status=-32, data=b'\xff', actual=1)
        self.assertEqual(bulk_answer(self.link.answer()), (q.T.BULK_INT_TRANSFER_ACK, 8, -32, b''))

        d.answer_usb(self.link, bulk(0x02, 4, tag=9, data=b'abcd'))
        self.usb.complete(self.usb.next_urb(), actual=4)
        self.assertEqual(bulk_answer(self.link.answer()), (q.T.BULK_INT_TRANSFER_ACK, 9, 4, b''))

        # Control data lands after the setup packet in the URB's buffer.
        d.answer_usb(self.link, ctrl(0x80, 6, 0x0100, 0, 18, tag=10))
        self.usb.complete(self.usb.next_urb(), data=DEVICE, offset=8)
        self.assertEqual(ctrl_answer(self.link.answer()), (q.T.CTRL_TRANSFER_ACK, 10, 0, 18, DEVICE))

        d.answer_usb(self.link, ctrl(0x80, 6, 0x0200, 0, 255, tag=11, flags=2))
        self.usb.complete(self.usb.next_urb(), status=-121, data=CONFIG, offset=8)
        self.assertEqual(ctrl_answer(self.link.answer()),
                         (q.T.CTRL_TRANSFER_ACK, 11, -121, len(CONFIG), CONFIG))

    def test_the_device_speed_is_its_own(self):
        for sysfs, code in (('1.5', 0), ('12', 1), ('480', 2), ('5000', 3), ('10000', 3)):
            with self.subTest(speed=sysfs):
                with open(os.path.join(self.dir.name, 'speed'), 'w') as f:
                    f.write(sysfs + '\n')
                d = usbfs_server.UsbfsDevice(self.dir.name, 1, 0, FakeUsb())
                self.assertEqual((d.speed, d.bind_ack(1)[37]), (code, code))
                d.close()

    def test_isochronous_transfers_go_through_in_the_form_they_came_in(self):
        # Three packets of 8: the first full, the second 3 bytes, the third
        # failed.  IN data lands in each packet's slot of the URB's buffer.
        lens, actual, status = [8, 8, 8], [8, 3, 0], [0, 0, -18]
        slots = b'ABCDEFGH' + b'abc\0\0\0\0\0' + bytes(8)
        records = b''.join(struct.pack('<IIi', *r) for r in zip(lens, actual, status))
        out = bytes(range(24))
        # (request type, endpoint, answer type, value at 33, what follows the records)
        cases = [
            (q.T.ISO_TRANSFER, 0x84, q.T.ISO_TRANSFER_ACK, 0, slots),
            (q.T.ISO_TRANSFER_V2, 0x84, q.T.ISO_TRANSFER_V2_ACK, 11, b'ABCDEFGHabc'),
            (q.T.ISO_TRANSFER, 0x05, q.T.ISO_TRANSFER_ACK, 0, b''),
            (q.T.ISO_TRANSFER_V2, 0x05, q.T.ISO_TRANSFER_V2_ACK, 0, b''),
        ]
        d = self.make()
        for tag, (mtype, ep, answer, first, rest) in enumerate(cases, 1):
            with self.subTest(request=mtype, endpoint=ep):
                self.assertIsNone(d.answer_usb(self.link, iso(mtype, ep, lens, tag, b'' if ep & 0x80 else out)))
                urb = self.usb.next_urb()
                self.assertEqual((urb.type, urb.endpoint, urb.flags, urb.buffer_length, urb.number_of_packets),
                                 (usbfs.URB_TYPE_ISO, ep, usbfs.URB_ISO_ASAP, 24, 3))
                self.assertEqual([p.length for p in urb.iso], lens)
                self.assertEqual(ctypes.string_at(urb.buffer, 24), bytes(24) if ep & 0x80 else out)
                for p, a, st in zip(urb.iso, actual, status):
                    p.actual_length, p.status = a, st
                urb.error_count, urb.start_frame = 1, 77
                self.usb.complete(urb, data=slots if ep & 0x80 else b'', actual=11)
                self.assertEqual(iso_answer(self.link.answer()),
                                 (answer, tag, first, 1, 77, records + rest))

    def test_a_refused_isochronous_request_fails_in_its_own_form(self):
        class Refusing(FakeUsb):
            def submit(self, urb):
                raise OSError(22, 'refused')
        self.usb = Refusing()
        d = self.make()
        for mtype, answer in ((q.T.ISO_TRANSFER, q.T.ISO_TRANSFER_ACK),
                              (q.T.ISO_TRANSFER_V2, q.T.ISO_TRANSFER_V2_ACK)):
            with self.subTest(request=mtype):
                got = iso_answer(d.answer_usb(self.link, iso(mtype, 0x84, [8, 8], 3)))
                self.assertEqual(got[:3], (answer, 3, -22))

    def test_configuration_interface_and_halt_are_answered_without_a_urb(self):
        # (request, usbfs call made, status answered)
        cases = [
            (ctrl(0x00, 9, 1, 0, 0), None, 0),
            (ctrl(0x00, 9, 2, 0, 0), None, -32),
            (ctrl(0x01, 11, 1, 0, 0), ('set_interface', 0, 1), 0),
            (q.pack_message(q.T.CLEAR_HALT, struct.pack('<I', 0x81), tag=1, address=1),
             ('clear_halt', 0x81), 0),
        ]
        d = self.make()
        for req, call, status in cases:
            with self.subTest(req=req.hex()):
                self.usb.calls.clear()
                ans = d.answer_usb(self.link, req)
                self.assertEqual(self.usb.calls, [call] if call else [])
                want = q.T.CLEAR_HALT_ACK if req[0] == q.T.CLEAR_HALT else q.T.CTRL_TRANSFER_ACK
                self.assertEqual(ans[0], want)
                self.assertEqual(struct.unpack_from('<i', ans, 33 if want == q.T.CLEAR_HALT_ACK else 41)[0],
                                 status)
        self.assertTrue(self.usb.submitted.empty())

    def test_an_unlinked_request_is_discarded_and_never_answered(self):
        d = self.make()
        d.answer_usb(self.link, bulk(0x81, 512, tag=1))
        d.answer_usb(self.link, bulk(0x81, 512, tag=2))
        first, second = self.usb.next_urb(), self.usb.next_urb()
        d.unlink(self.link, 1)
        d.unlink(self.link, 99)         # not pending: nothing to discard
        self.assertEqual([ctypes.addressof(u) for u in self.usb.discarded], [ctypes.addressof(first)])
        self.usb.complete(first, status=-2, actual=0)
        self.usb.complete(second, data=b'x')
        # The answers go out in completion order, so the second one's arrival
        # shows that the first was left out.
        self.assertEqual(bulk_answer(self.link.answer())[1], 2)
        self.assertTrue(self.link.sent.empty())

    def test_fault_switch_spoils_one_byte_of_every_nth_bulk_in_answer(self):
        d = self.make(flip_every=3)
        data = bytes(range(64))
        for tag in range(1, 9):
            d.answer_usb(self.link, bulk(0x81, 64, tag=tag))
            self.usb.complete(self.usb.next_urb(), data=data)
            got = bulk_answer(self.link.answer())[3]
            changed = [i for i in range(64) if got[i] != data[i]]
            self.assertEqual(changed, [32] if tag % 3 == 0 else [], tag)
        # OUT answers and interrupt IN answers are left alone and not counted.
        d.answer_usb(self.link, bulk(0x83, 64, tag=9, kind=1))
        self.usb.complete(self.usb.next_urb(), data=data)
        d.answer_usb(self.link, bulk(0x81, 64, tag=10))
        self.usb.complete(self.usb.next_urb(), data=data)
        self.assertEqual(bulk_answer(self.link.answer())[3], data)
        self.assertEqual(bulk_answer(self.link.answer())[3][32], data[32] ^ 0xff)


if __name__ == '__main__':
    unittest.main()
