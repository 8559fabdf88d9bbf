"""Self-test of the stand-in server: its byte layouts against tables written
out by hand, its LZ4 blocks against the LZ4 library, and its behaviour on a
loopback socket.

Run: /usr/bin/python3 -m unittest discover -s tests/peer
"""

import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qbpeer as q  # noqa: E402

H = bytes.fromhex


def hdr(type, payload_len, timeout=0, tag=0, address=0):
    """A 33-byte header spelled out field by field."""
    return (bytes([type]) + struct.pack('<I', timeout) +
            struct.pack('<I', tag) + bytes(16) + struct.pack('<I', address) +
            struct.pack('<I', payload_len))


def padded(text, width):
    return text + bytes(width - len(text))


# The 18-byte device descriptor of vid 0x1234, pid 0x5678, USB 2.0, one
# configuration, string indexes 1, 2, 3.
DEV_1234_5678 = H('12 01 0002 00 00 00 40 3412 7856 0001 01 02 03 01')

# The 'bulk' layout: one interface, bulk IN 0x81, bulk OUT 0x02 (512),
# interrupt IN 0x83 (64, interval 4).  wTotalLength 39.
CONFIG_BULK = H('09 02 2700 01 01 00 80 32'
                '09 04 00 00 03 ff 00 00 00'
                '07 05 81 02 0002 00'
                '07 05 02 02 0002 00'
                '07 05 83 03 4000 04')


class HeaderAndPrefix(unittest.TestCase):

    def test_header_fields_at_their_offsets(self):
        msg = q.pack_message(16, b'\xaa\xbb', timeout=0x11223344,
                             tag=0x55667788, ctx1=0x0102030405060708,
                             ctx2=0x1112131415161718, address=0xdeadbeef)
        self.assertEqual(msg, H('10 44332211 88776655 0807060504030201'
                                '1817161514131211 efbeadde 02000000 aabb'))
        h = q.parse_header(msg)
        self.assertEqual((h.type, h.timeout, h.tag, h.address, h.payload_len),
                         (16, 0x11223344, 0x55667788, 0xdeadbeef, 2))

    def test_raw_frame_of_a_ping(self):
        self.assertEqual(q.frame(q.pack_message(10)),
                         H('00000000 21000000 0a') + bytes(32))

    def test_compression_rule_at_the_limit(self):
        # (message size, expect compressed) for compressible zeros, plus an
        # incompressible message above the limit that stays raw.
        for size, compressed in ((384, False), (385, True), (2000, True)):
            msg = hdr(60, size - 33) + bytes(size - 33)
            data = q.frame(msg, 'auto')
            csize, usize = struct.unpack_from('<II', data)
            self.assertEqual(usize, size)
            self.assertEqual(csize != 0, compressed, size)
            if compressed:
                self.assertEqual(len(data), 8 + csize)
                self.assertEqual(lz4.block.decompress(data[8:], uncompressed_size=size), msg)
        noise = os.urandom(1000)
        self.assertEqual(q.frame(noise, 'auto')[:8], H('00000000 e8030000'))

    def test_size_limit_is_inclusive(self):
        # 52428800 = 0x03200000
        self.assertEqual(q.check_prefix(H('00000000 00002003')), (0, 52428800))
        self.assertEqual(q.check_prefix(H('00002003 00002003')),
                         (52428800, 52428800))
        for prefix in ('00000000 01002003', '01002003 40000000'):
            with self.assertRaises(q.FrameError) as cm:
                q.check_prefix(H(prefix))
            self.assertEqual(cm.exception.kind, 'over_limit')

    def test_decode_body_rules(self):
        ping = hdr(10, 0)
        self.assertEqual(q.decode_body(0, 33, ping), ping)
        cases = [
            ('short_message', 0, 20, H('0b') + bytes(19)),
            ('length_mismatch', 0, 37, hdr(11, 5) + bytes(4)),
            ('length_mismatch', 0, 37, hdr(11, 3) + bytes(4)),
            # a block holding the 33-byte ping while the prefix says 40
            ('lz4_size', 1, 40, lz4.block.compress(ping, store_size=False)),
            ('bad_lz4', 4, 64, H('10 41 ffff')),
        ]
        for kind, csize, usize, body in cases:
            with self.assertRaises(q.FrameError, msg=kind) as cm:
                q.decode_body(csize and len(body), usize, body)
            self.assertEqual(cm.exception.kind, kind)

    def test_unframe_splits_a_stream(self):
        stream = (H('00000000 21000000 0b') + bytes(32) +
                  H('00000000 25000000') + hdr(15, 4) + H('01020304') + H('0000'))
        msgs, rest = q.unframe(stream)
        self.assertEqual([m[0] for m in msgs], [11, 15])
        self.assertEqual(rest, H('0000'))


class Lz4Blocks(unittest.TestCase):

    def test_hand_made_block(self):
        # literal 'a', an overlapping match (offset 1, length 6 + 4), then
        # 12 literals
        block = H('16 61 0100 c0') + b'x' * 12
        want = b'a' * 11 + b'x' * 12
        # 'abcd', match offset 4 length 8, then 12 literals
        block2 = H('44 61626364 0400 c0') + b'efghijklmnop'
        want2 = b'abcdabcdabcdefghijklmnop'
        for blk, out in ((block, want), (block2, want2)):
            self.assertEqual(lz4.block.decompress(blk, uncompressed_size=len(out)), out)
            self.assertEqual(q.lz4_decompress(blk, 100), out)
        # 20 literals need one extra length byte: 15 + 5
        block = H('f0 05') + bytes(range(20))
        self.assertEqual(q.lz4_decompress(block, 64), bytes(range(20)))
        self.assertEqual(q.lz4_literal_block(bytes(range(20))), block)

    def test_round_trip_with_the_library(self):
        samples = [b'', b'x', bytes(70000), os.urandom(3000),
                   b'quillbridge ' * 900, bytes(range(256)) * 40]
        for data in samples:
            for mode in ('default', 'hc'):
                block = q.lz4_compress(data, mode)
                self.assertEqual(q.lz4_decompress(block, len(data)), data)
                self.assertEqual(lz4.block.decompress(
                    block, uncompressed_size=len(data)), data)
            lit = q.lz4_literal_block(data)
            self.assertEqual(lz4.block.decompress(
                lit, uncompressed_size=len(data)), data)
        hc = q.lz4_compress(b'quillbridge ' * 900, 'hc')
        self.assertLessEqual(len(hc), len(q.lz4_compress(b'quillbridge ' * 900)))

    def test_broken_blocks_are_refused(self):
        for block in (H(''), H('10 41 ffff'), H('20 41'), H('11 61 01'),
                      H('1f 61 0100'), H('11 61 0000 00')):
            with self.assertRaises(q.Lz4Error, msg=block.hex()):
                q.lz4_decompress(block, 1000)
        with self.assertRaises(lz4.block.LZ4BlockError):
            lz4.block.decompress(q.BAD_LZ4_BLOCK, uncompressed_size=64)
        with self.assertRaises(q.Lz4Error):      # more than allowed
            q.lz4_decompress(q.lz4_compress(bytes(100)), 99)


def login_bytes(name=b'alice (al)', host=b'box', version=b'\x06\x00\x02',
                payload_len=132):
    return (hdr(0, payload_len) + padded(name, 64) + padded(host, 64) +
            version + b'\x00')


class LoginAndHello(unittest.TestCase):

    def test_login_checked_field_by_field(self):
        f, probs = q.parse_login(login_bytes())
        self.assertEqual(probs, [])
        self.assertEqual((f['client_name'], f['host_name'], f['version']),
                         ('alice (al)', 'box', [6, 0, 2]))
        bad = [
            (login_bytes(payload_len=131), 'payload length'),
            (login_bytes(name=b'a' * 64), 'no terminator'),
            (login_bytes(host=b'box\x00x'), 'zero-filled'),
            (login_bytes()[:164], 'size'),
            (login_bytes(name=b'\xff\xfe'), 'UTF-8'),
            (login_bytes()[:5] + H('01000000') + login_bytes()[9:], 'tag'),
        ]
        for msg, word in bad:
            f, probs = q.parse_login(msg)
            self.assertTrue(any(word in p for p in probs), (word, probs))

    def test_hello_layout(self):
        m = q.build_hello(version=8, name='Srv', serial='SER-1',
                          uuid=bytes(range(16)), server_version=(6, 1, 2),
                          remote_admin=1, hostname='hostA', interface='eth9',
                          farlume_available=1, farlume_enabled=1,
                          farlume_id=bytes(range(100, 116)),
                          farlume_pin=0x01020304, farlume_authorized=1, uasp=1)
        self.assertEqual(len(m), 757)
        self.assertEqual(m[:33], hdr(1, 724))
        self.assertEqual(m[33], 8)
        self.assertEqual(m[34:162], padded(b'Srv', 128))
        self.assertEqual(m[162:199], padded(b'SER-1', 37))
        self.assertEqual(m[199:201], H('0000'))
        self.assertEqual(m[201:217], bytes(range(16)))
        self.assertEqual(m[217:221], H('06 01 02 01'))
        self.assertEqual(m[221:477], padded(b'hostA', 256))
        self.assertEqual(m[477:733], padded(b'eth9', 256))
        self.assertEqual(m[733:735], H('0101'))
        self.assertEqual(m[735:751], bytes(range(100, 116)))
        self.assertEqual(m[751:757], H('04030201 01 01'))

    def test_hello_cut_to_the_gates(self):
        for plen in (187, 188, 443, 700, 717, 718, 722, 723, 724):
            m = q.build_hello(payload_len=plen)
            self.assertEqual(len(m), 33 + plen)
            self.assertEqual(m[29:33], struct.pack('<I', plen))
        self.assertEqual(q.build_hello(payload_len=100, length_field=724)[29:33],
                         H('d4020000'))
        self.assertEqual(len(q.build_hello(payload_len=800)), 833)


def device_event_full():
    d = {'vid': 0x1234, 'pid': 0x5678, 'vendor': 'V', 'product': 'P',
         'address': 0x0a0b0c0d, 'state': 7, 'bound_uuid': bytes(range(16)),
         'bound_ip': '127.0.0.9', 'nickname': 'nick', 'num_configurations': 1,
         'num_interfaces': 2, 'interface_class': 8, 'interface_subclass': 6,
         'interface_protocol': 0x62, 'client_id': 'cid', 'bound_ip6': '::1',
         'serial': 'S1', 'client_hostname': 'ch', 'hide_client_info': 1,
         'parent_hub_port': 3, 'parent_hub_address': 0x11223344,
         'parent_hub_container_id': bytes([0xa0] * 16),
         'parent_hub_container_id_prefix': 4, 'container_id': bytes([0xb0] * 16),
         'container_id_prefix': 5, 'num_ports': 6, 'bound_time': 'T'}
    return q.build_device_event(d)


class ServerMessages(unittest.TestCase):

    def test_device_event_layout(self):
        m = device_event_full()
        self.assertEqual(len(m), 604)
        self.assertEqual(m[:33], hdr(16, 571, address=0x0a0b0c0d))
        table = [(33, H('3412 7856')), (37, padded(b'V', 64)),
                 (101, padded(b'P', 64)), (165, H('0d0c0b0a')), (169, H('07')),
                 (170, bytes(range(16))), (186, H('7f000009')),
                 (190, padded(b'nick', 64)), (254, H('01 02 08 06 62')),
                 (259, padded(b'cid', 64)), (323, bytes(15) + H('01')),
                 (339, padded(b'S1', 128)), (467, padded(b'ch', 64)),
                 (531, H('01 03 44332211')), (537, bytes([0xa0] * 16)),
                 (553, H('04')), (554, bytes([0xb0] * 16)), (570, H('05 06')),
                 (572, padded(b'T', 32))]
        for off, want in table:
            self.assertEqual(m[off:off + len(want)], want, off)

    def test_device_event_lengths(self):
        full = device_event_full()
        for plen in (226, 289, 290, 305, 306, 538, 570, 571):
            m = q.cut_message(full, plen)
            self.assertEqual(len(m), 33 + plen)
            self.assertEqual(m[29:33], struct.pack('<I', plen))
            self.assertEqual(m[33:33 + plen], full[33:33 + plen])

    def test_config_changed_layout(self):
        m = q.build_config_changed('N', 'S', 1, 1, bytes(range(16)), 0x0a0b0c0d, 1)
        self.assertEqual(len(m), 225)
        self.assertEqual(m[:33], hdr(41, 192))
        self.assertEqual(m[33:161], padded(b'N', 128))
        self.assertEqual(m[161:198], padded(b'S', 37))
        self.assertEqual(m[198:225], bytes(4) + H('01 01') + bytes(range(16)) +
                         H('0d0c0b0a 01'))
        self.assertEqual(len(q.build_config_changed(payload_len=186)), 219)

    def test_bind_ack_carries_the_descriptor_block(self):
        d = q.Device({'address': 9, 'vid': 0x1234, 'pid': 0x5678,
                      'descriptors': 'bulk', 'name': 'Disk'})
        m = d.bind_ack(1)
        self.assertEqual(len(m), 65591 + 5)
        self.assertEqual(m[:33], hdr(39, 65596 - 33, address=9))
        self.assertEqual(m[33:38], H('01000000 02'))
        self.assertEqual(m[38:56], DEV_1234_5678)
        self.assertEqual(m[56:95], CONFIG_BULK)
        self.assertEqual(m[95:65591], bytes(65591 - 95))
        self.assertEqual(m[65591:], b'Disk\x00')
        self.assertEqual(d.bind_ack(-7), hdr(39, 4, address=9) + H('f9ffffff'))

    def test_small_server_messages(self):
        table = [
            (q.build_unbind_ack(5, 2), hdr(7, 4, address=5) + H('02000000')),
            (q.build_server_message('KEY'), hdr(24, 4) + b'KEY\x00'),
            (q.build_plain_message('hi'), hdr(45, 35) + bytes(32) + b'hi\x00'),
            (q.build_status_ack(49, 3, -1), hdr(49, 4, address=3) + H('ffffffff')),
            (q.build_status_ack(82, 3, 2, '<q'),
             hdr(82, 8, address=3) + H('0200000000000000')),
            (q.build_gadgets_ack(4, [b'g']),
             hdr(90, 134, address=4) + H('01000000') + b'g' + bytes(129)),
        ]
        for got, want in table:
            self.assertEqual(got, want)


def usb_request(type, payload, tag=0x2a, address=9, timeout=3000):
    return hdr(type, len(payload), timeout, tag, address) + payload


class UsbAnswers(unittest.TestCase):

    def setUp(self):
        self.dev = q.Device({'address': 9, 'vid': 0x1234, 'pid': 0x5678,
                             'descriptors': 'bulk'})

    def test_bulk_in_request_and_answer(self):
        req = H('12 b80b0000 2a000000') + bytes(16) + H('09000000 0d000000'
                                                        '81000000 00 03000000 00020000')
        f = q.parse_request(req)
        self.assertEqual((f['endpoint'], f['flags'], f['kind'], f['length'],
                          f['out_len']), (0x81, 0, 3, 512, 0))
        self.dev.spec['bulk_in_len'] = 64
        ans = self.dev.answer_bulk(req)
        self.assertEqual(ans[:33], hdr(19, 68, tag=0x2a, address=9))
        self.assertEqual(ans[33:37], H('40000000'))
        self.assertEqual(ans[37:], bytes(range(64)))
        self.dev.fail[18] = [-32, 1]
        self.assertEqual(self.dev.answer_bulk(req),
                         hdr(19, 4, tag=0x2a, address=9) + H('e0ffffff'))

    def test_bulk_out_data_comes_back_on_in(self):
        out = usb_request(18, H('02000000 00 03000000 05000000') + b'hello')
        self.assertEqual(self.dev.answer_bulk(out)[33:], H('05000000'))
        inn = usb_request(18, H('81000000 00 03000000 00020000'), tag=0x2b)
        self.assertEqual(self.dev.answer_bulk(inn)[33:], H('05000000') + b'hello')

    def test_control_get_descriptor(self):
        setup = H('80 06 0001 0000 4000')        # device descriptor, 64
        req = usb_request(13, H('00000000 00000000') + setup)
        ans = self.dev.answer_ctrl(req)
        self.assertEqual(ans, hdr(14, 34, tag=0x2a, address=9) + setup +
                         H('00000000 12000000') + DEV_1234_5678)
        setup = H('80 06 0002 0000 0900')        # first 9 bytes of config 0
        ans = self.dev.answer_ctrl(usb_request(13, bytes(8) + setup))
        self.assertEqual(ans[41:], H('00000000 09000000') + CONFIG_BULK[:9])
        setup = H('80 06 0203 0904 ff00')        # string 2 = product
        ans = self.dev.answer_ctrl(usb_request(13, bytes(8) + setup))
        text = 'Peer Device 9'.encode('utf-16-le')
        self.assertEqual(ans[49:], bytes([2 + len(text), 3]) + text)
        setup = H('80 06 0005 0000 0900')        # no such descriptor type
        ans = self.dev.answer_ctrl(usb_request(13, bytes(8) + setup))
        self.assertEqual(ans[41:], H('e0ffffff 00000000'))
        setup = H('00 09 0200 0000 0000')        # SET_CONFIGURATION 2
        ans = self.dev.answer_ctrl(usb_request(13, bytes(8) + setup))
        self.assertEqual(ans[41:], H('00000000 00000000'))
        self.assertEqual(self.dev.configuration, 2)

    def test_iso_answer_full_layout(self):
        # 3 packets of 192 on iso IN 0x84, actual lengths 100, 0, 50
        dev = q.Device({'address': 9, 'descriptors': 'iso',
                        'iso_actual': [100, 0, 50], 'pattern': 'ee'})
        req = usb_request(36, H('84000000 00 40020000 00000000 03000000') +
                          H('c0000000 00000000 00000000') * 3, timeout=0)
        f = q.parse_request(req)
        self.assertEqual((f['packets'], f['packet_lengths'], f['out_len']),
                         (3, [192, 192, 192], 0))
        ans = dev.answer_iso(req, v2=False)
        self.assertEqual(ans[:33], hdr(37, 12 + 36 + 576, tag=0x2a, address=9))
        self.assertEqual(ans[33:81], H('00000000 00000000 00000000'
                                       'c0000000 64000000 00000000'
                                       'c0000000 00000000 00000000'
                                       'c0000000 32000000 00000000'))
        data = ans[81:]
        self.assertEqual(data, b'\xee' * 100 + bytes(92) + bytes(192) +
                         b'\xee' * 50 + bytes(142))

    def test_iso_answer_packed_form(self):
        dev = q.Device({'address': 9, 'descriptors': 'iso',
                        'iso_actual': [100, 50], 'pattern': '11'})
        req = usb_request(77, H('84000000 00 80010000 00000000 02000000') +
                          H('c0000000 00000000 00000000') * 2, timeout=0)
        ans = dev.answer_iso(req, v2=True)
        self.assertEqual(ans[:33], hdr(76, 186, tag=0x2a, address=9))
        self.assertEqual(ans[33:69], H('96000000 00000000 00000000'
                                       'c0000000 64000000 00000000'
                                       'c0000000 32000000 00000000'))
        self.assertEqual(ans[69:], b'\x11' * 150)
        # n = (payload length - 12 - packed length) / 12
        self.assertEqual((186 - 12 - 150) // 12, 2)
        dev.fail[36] = [-71, 1]
        ans = dev.answer_iso(req, v2=True)
        self.assertEqual(ans[33:45], H('b9ffffff 00000000 00000000'))
        self.assertEqual(len(ans), 33 + 12 + 24)

    def test_clear_halt_and_unlink(self):
        req = usb_request(26, H('81000000'), timeout=0)
        self.assertEqual(q.build_clear_halt_ack(req),
                         hdr(27, 4, tag=0x2a, address=9) + bytes(4))
        req = usb_request(30, H('81000000'), tag=0x77, timeout=0)
        self.assertEqual(q.build_unlink_ack(req), hdr(31, 0, tag=0x77, address=9))


class RequestDecoding(unittest.TestCase):

    def test_requests(self):
        table = [
            (hdr(66, 33, address=4) + b'5ebe2294ecd0e0f08eab7690d2a6ee69' + b'x',
             {'digest': hashlib.md5(b'secret').hexdigest(), 'prefix': 'x'}),
            (hdr(42, 200) + H('3412 7856 07000000') + padded(b'nick', 64) +
             padded(b'S', 128), {'vid': 0x1234, 'pid': 0x5678, 'device': 7,
                                 'nickname': 'nick', 'serial': 'S'}),
            (hdr(61, 133) + H('3412 7856 01') + b'S' * 128,
             {'qualify_by_serial': 1, 'serial': 'S' * 128}),
            (hdr(62, 14) + b'10.0.0.5:7573\x00', {'text': '10.0.0.5:7573'}),
            (hdr(40, 3) + b'abc', {'name': 'abc'}),
            (hdr(46, 33) + H('01') + padded(b'123', 32), {'on': 1, 'marker': '123'}),
            (hdr(48, 4, address=2) + H('01000000'), {'on': 1}),
            (hdr(75, 1) + H('00'), {'on': 0}),
            (hdr(91, 2, address=2) + H('0500'), {'target': 5}),
            (hdr(15, 4) + struct.pack('<I', int(time.time())), {}),
            (hdr(13, 24) + H('00000000 00000000 21 09 0002 0000 0800') + bytes(8),
             {'bmRequestType': 0x21, 'bRequest': 9, 'wValue': 0x200,
              'wLength': 8, 'out_len': 8}),
        ]
        for msg, want in table:
            f = q.parse_request(msg)
            self.assertNotIn('problems', f, msg.hex())
            for k, v in want.items():
                self.assertEqual(f[k], v, (msg[0], k))

    def test_layout_breaches_are_reported(self):
        for msg in (hdr(47, 3) + b'abc', hdr(25, 1) + b'\x00',
                    hdr(42, 10) + bytes(10), hdr(66, 32) + b'Z' * 32,
                    hdr(77, 17) + H('84000000 00 00000000 00000000 09000000')):
            self.assertIn('problems', q.parse_request(msg), msg.hex())


class Descriptors(unittest.TestCase):

    def walk(self, config):
        """(type, length) of each descriptor in a configuration."""
        out, p = [], 0
        while p < len(config):
            out.append((config[p + 1], config[p]))
            p += config[p]
        self.assertEqual(p, len(config))
        return out

    def test_presets_have_consistent_lengths(self):
        for name in ('bulk', 'iso', 'all', 'uasp'):
            for speed in (1, 2, 3):
                ds = q.DescriptorSet(1, 2, name, speed)
                self.assertEqual(ds.device[17], len(ds.configs))
                for c in ds.configs:
                    self.assertEqual(struct.unpack_from('<H', c, 2)[0], len(c))
                    kinds = self.walk(c)
                    if speed >= 3:
                        for i, (t, _) in enumerate(kinds):
                            if t == 5:
                                self.assertEqual(kinds[i + 1], (0x30, 6))
                self.assertEqual(len(ds.block()), 65553)

    def test_endpoint_kinds_per_configuration(self):
        ds = q.DescriptorSet(1, 2, 'all')
        self.assertEqual(ds.endpoint_kinds(1), {0x81: 2, 0x02: 2, 0x83: 3,
                                                0x84: 1, 0x05: 1})
        self.assertEqual(ds.endpoint_kinds(2), {0x81: 3, 0x82: 1})

    def test_uasp_interface(self):
        ds = q.DescriptorSet(1, 2, 'uasp')
        c = ds.configs[0]
        ifaces = [c[p:p + 9] for p in range(len(c) - 8)
                  if c[p] == 9 and c[p + 1] == 4]
        self.assertEqual([(i[3], i[5], i[6], i[7]) for i in ifaces],
                         [(0, 8, 6, 0x50), (1, 8, 6, 0x62)])
        self.assertEqual(ds.first_interface(), (1, 8, 6, 0x50))


class Client:
    """A minimal client for driving the peer over loopback."""

    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port), timeout=3)
        self.buf = b''

    def send(self, msg):
        self.s.sendall(struct.pack('<II', 0, len(msg)) + msg)

    def recv_raw(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 16)
            if not chunk:
                break
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_msg(self):
        csize, usize = struct.unpack('<II', self.recv_raw(8))
        body = self.recv_raw(csize or usize)
        return lz4.block.decompress(body, uncompressed_size=usize) if csize else body

    def recv_until(self, type):
        while True:
            m = self.recv_msg()
            if m[0] == type:
                return m


class Loopback(unittest.TestCase):

    def start(self, **settings):
        self.peer = q.Peer(settings=settings, devices=[
            q.Device({'address': 5, 'descriptors': 'bulk'}),
            q.Device({'address': 6, 'password': 'secret'})])
        port = self.peer.listen()
        self.addCleanup(self.peer.stop)
        c = Client(port)
        self.addCleanup(c.s.close)
        self.peer.wait_for('accepted')
        return c

    def test_well_behaved_session(self):
        c = self.start(auto_hello=True, answer_pings=True, auto_answer=True)
        c.send(login_bytes())
        ev = self.peer.wait_for('login')
        self.assertTrue(ev['ok'], ev['problems'])
        self.assertEqual(ev['fields']['client_name'], 'alice (al)')
        hello = c.recv_msg()
        self.assertEqual(hello[:33], hdr(1, 724))
        c.send(hdr(9, 0))
        events = [c.recv_msg() for _ in range(2)]
        self.assertEqual(sorted(struct.unpack_from('<I', m, 165)[0] for m in events),
                         [5, 6])
        c.send(hdr(10, 0))
        self.assertEqual(c.recv_msg(), hdr(11, 0))
        c.send(hdr(25, 0, address=5))
        ack = c.recv_msg()
        self.assertEqual(ack[:38], hdr(39, len(ack) - 33, address=5) + H('01000000 02'))
        ev = c.recv_msg()
        self.assertEqual((ev[0], ev[169], ev[170:186]), (16, 3, hello[201:217]))
        c.send(hdr(25, 0, address=6))
        self.assertEqual(c.recv_msg()[33:], H('f9ffffff'))          # -7
        c.send(hdr(66, 32, address=6) + b'0' * 32)
        self.assertEqual(c.recv_msg()[33:], H('f8ffffff'))          # -8
        c.send(hdr(66, 32, address=6) + hashlib.md5(b'secret').hexdigest().encode())
        self.assertEqual(c.recv_msg()[33:37], H('01000000'))
        self.assertEqual(c.recv_msg()[165:170], H('06000000 03'))
        c.send(hdr(35, 0, address=5))
        self.assertEqual(c.recv_msg(), hdr(7, 4, address=5) + bytes(4))
        self.assertEqual(c.recv_msg()[169], 1)
        self.peer.command({'cmd': 'ping'})
        self.assertEqual(c.recv_until(12), hdr(12, 0))
        c.send(hdr(15, 4) + struct.pack('<I', int(time.time())))
        ev = self.peer.wait_for('msg', type=15)
        self.assertLessEqual(abs(ev['fields']['time_delta']), 1)

    def test_silent_peer_answers_nothing(self):
        c = self.start(answer_pings=True, silent=True)
        c.send(login_bytes())
        c.send(hdr(10, 0))
        self.peer.wait_for('msg', type=10)
        c.s.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            c.s.recv(1)

    def test_misbehaviour_on_the_wire(self):
        # (command, exact bytes the client receives)
        table = [
            ({'what': 'zero_prefix'}, H('00000000 00000000')),
            ({'what': 'short_header', 'size': 20},
             H('00000000 14000000 0b') + bytes(19)),
            ({'what': 'prefix_over_limit'}, H('00000000 01002003')),
            ({'what': 'prefix_over_limit', 'field': 'compressed'},
             H('01002003 40000000')),
            ({'what': 'length_mismatch', 'delta': 1, 'payload_hex': '0102'},
             H('00000000 23000000') + hdr(11, 3) + H('0102')),
            ({'what': 'bad_lz4'}, H('04000000 40000000 10 41 ffff')),
        ]
        c = self.start()
        for cmd, want in table:
            self.peer.command(dict(cmd, cmd='misbehave'))
            self.assertEqual(c.recv_raw(len(want)), want, cmd)
        self.peer.command({'cmd': 'misbehave', 'what': 'lz4_mismatch',
                           'shortfall': 4, 'payload_hex': '0102'})
        csize, usize = struct.unpack('<II', c.recv_raw(8))
        msg = q.lz4_decompress(c.recv_raw(csize), usize)
        self.assertEqual((usize, msg), (39, hdr(11, 6) + H('0102')))
        self.peer.command({'cmd': 'misbehave', 'what': 'truncated'})
        self.assertEqual(c.recv_raw(200), H('00000000 61000000') + hdr(11, 64) + bytes(15))

    def test_limit_sized_messages(self):
        c = self.start()
        for what, usize in (('at_limit', 52428800), ('over_limit', 52428801)):
            self.peer.command({'cmd': 'misbehave', 'what': what,
                               'compress': 'default'})
            csize, got = struct.unpack('<II', c.recv_raw(8))
            self.assertEqual(got, usize)
            msg = lz4.block.decompress(c.recv_raw(csize), uncompressed_size=usize)
            self.assertEqual(msg[:33], hdr(11, usize - 33))

    def test_reset_and_close(self):
        c = self.start()
        self.peer.command({'cmd': 'reset'})
        with self.assertRaises(ConnectionResetError):
            while c.s.recv(100):
                pass
        self.peer.wait_for('closed', reason='local_reset')
        c2 = Client(self.peer.listeners[0].getsockname()[1])
        self.peer.wait_for('accepted', conn=2)
        self.peer.command({'cmd': 'close', 'conn': 2})
        self.assertEqual(c2.s.recv(100), b'')
        c2.s.close()

    def test_client_frame_errors_are_reported(self):
        c = self.start()
        c.s.sendall(H('00000000 14000000') + bytes(20))
        c.s.sendall(H('00000000 22000000') + hdr(11, 0) + b'x')
        c.s.sendall(H('04000000 40000000 10 41 ffff'))
        c.s.sendall(H('00000000 21000000') + hdr(10, 0))
        self.peer.wait_for('msg', type=10)
        kinds = [e['kind'] for e in self.peer.events if e['event'] == 'frame_error']
        self.assertEqual(kinds, ['short_message', 'length_mismatch', 'bad_lz4'])
        c.s.sendall(H('00000000 01002003'))
        ev = self.peer.wait_for('closed')
        self.assertEqual((ev['reason'], ev['kind']), ('frame_error', 'over_limit'))

    def test_held_usb_answers_released_in_reverse(self):
        c = self.start(auto_answer=True, usb_hold=True)
        for tag in (1, 2, 3):
            c.send(usb_request(18, H('81000000 00 03000000 04000000'), tag=tag,
                               address=5))
        for tag in (1, 2, 3):
            self.peer.wait_for('held', tag=tag)
        c.send(usb_request(30, H('81000000'), tag=2, address=5, timeout=0))
        self.assertEqual(c.recv_msg(), hdr(31, 0, tag=2, address=5))
        self.assertEqual(self.peer.command({'cmd': 'usb_release',
                                            'order': 'reverse'}), {'tags': [3, 1]})
        self.assertEqual([struct.unpack_from('<I', c.recv_msg(), 5)[0]
                          for _ in range(2)], [3, 1])


class CommandLine(unittest.TestCase):

    def test_json_lines_session(self):
        prog = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'qbpeer.py')
        fixture = os.path.join(os.path.dirname(prog), 'devices-example.json')
        p = subprocess.Popen([sys.executable, prog, '--port', '0', '--auto',
                              '--devices', fixture],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.addCleanup(p.wait, 5)
        self.addCleanup(p.stdout.close)

        def event():
            return json.loads(p.stdout.readline())

        ev = event()
        self.assertEqual(ev['event'], 'listening')
        c = Client(ev['port'])
        c.send(login_bytes())
        self.assertEqual(c.recv_msg()[0], 1)
        c.send(hdr(9, 0))
        self.assertEqual([c.recv_msg()[165] for _ in range(4)], [1, 2, 3, 4])
        p.stdin.write('{"cmd":"text","key":"HELLO_KEY","id":7}\n')
        p.stdin.write('{"cmd":"bogus"}\n{"cmd":"quit"}\n')
        p.stdin.flush()
        self.assertEqual(c.recv_msg(), hdr(24, 10) + b'HELLO_KEY\x00')
        names = []
        while True:
            ev = event()
            names.append(ev['event'])
            if ev['event'] == 'ok':
                self.assertEqual(ev['id'], 7)
            if ev['event'] == 'quit':
                break
        for name in ('accepted', 'login', 'msg', 'sent', 'ok', 'error'):
            self.assertIn(name, names)
        p.stdin.close()
        c.s.close()


if __name__ == '__main__':
    unittest.main()
