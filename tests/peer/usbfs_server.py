#!/usr/bin/python3
"""A test server that shares one real USB device: the stand-in server's
link (qbpeer) in front of the device opened through usbfs.

The device's own descriptors and speed (sysfs) go into the device list and
the bind ack; control, bulk, interrupt and isochronous requests become usbfs
URBs, submitted at once and answered when they complete, so queued requests
stay queued, many may be in flight, and an unlink discards its URB.
SET_CONFIGURATION to the active configuration is answered here,
SET_INTERFACE and clear-halt go through their own ioctls.

Isochronous requests are answered in the form they came in: the older
request (36) with the packet table and the data in each packet's slot (37),
the compact one (77) with the received bytes packed (76); an OUT answer
carries the packet table alone.  Which request a client sends depends on the
server version of the hello (--server-version: 3.7.0 and older get 36).
Packets always go out as soon as possible: a frame number of the client's
bus means nothing on this one.

--flip-every N spoils the data of every Nth bulk IN answer by one byte, to
show that a test of the client really looks at the data.

Events are JSON lines on stdout as with qbpeer; USB transfers are not logged.
Ends on SIGTERM or SIGINT.  Needs root, Debian's python3-lz4 (/usr/bin/python3).
"""

import argparse
import ctypes
import errno
import faulthandler
import os
import signal
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qbpeer as q  # noqa: E402
import usbfs  # noqa: E402

# sysfs "speed" -> the bind ack's speed code.
SPEEDS = {'1.5': 0, '12': 1, '480': 2, '5000': 3, '10000': 3, '20000': 3}


def split_configs(raw):
    """The configuration descriptors that follow the device descriptor in
    sysfs "descriptors", each wTotalLength long."""
    out = []
    p = 18
    while p + 4 <= len(raw):
        total = struct.unpack_from('<H', raw, p + 2)[0]
        if raw[p + 1] != 2 or total < 9:
            break
        out.append(bytes(raw[p:p + total]))
        p += total
    return out


class UsbfsDevice(q.Device):
    """A device of the test server backed by a real device through usbfs."""

    def __init__(self, sysfs_path, address=1, flip_every=0, usb=None):
        attr = lambda name, default='': usbfs.read_attr(sysfs_path, name, default)  # noqa: E731
        speed = SPEEDS.get(attr('speed', '480'), 2)
        super().__init__({
            'address': address, 'vid': int(attr('idVendor'), 16),
            'pid': int(attr('idProduct'), 16), 'vendor': attr('manufacturer'),
            'product': attr('product'), 'serial': attr('serial'),
            'speed': speed, 'descriptors': 'bulk'})
        raw = attr('descriptors', b'')
        self.descriptors.device = bytes(raw[:18])
        self.descriptors.configs = split_configs(raw)
        self.active_config = int(attr('bConfigurationValue', '1') or 1)
        self.flip_every = flip_every
        self.bulk_in_answers = 0
        self.usb = usb if usb is not None else usbfs.Device(sysfs_path)
        self.plock = threading.Lock()
        self.pending = {}               # URB address -> in-flight request
        self.by_tag = {}                # (link id, tag) -> the same
        self.stopping = threading.Event()
        self.reaper = threading.Thread(target=self._reap_loop, daemon=True)
        self.reaper.start()

    def close(self):
        self.stopping.set()
        self.reaper.join()
        with self.plock:
            for e in self.pending.values():
                try:
                    self.usb.discard(e['urb'])
                except OSError:
                    pass
        # Whatever was discarded completes before the interfaces go.
        self.usb.reap(0.5)
        self.usb.close()

    # requests -------------------------------------------------------------

    def answer_usb(self, conn, req):
        t = req[0]
        p = bytes(req[q.HEADER_SIZE:])
        if t == q.T.CTRL_TRANSFER:
            return self._control(conn, req, p)
        if t == q.T.BULK_INT_TRANSFER:
            if len(p) < 13:
                return q.build_bulk_ack(req, -errno.EPROTO)
            ep, flags, kind, length = struct.unpack_from('<IBIi', p, 0)
            urb_type = usbfs.URB_TYPE_BULK if kind == 3 else usbfs.URB_TYPE_INTERRUPT
            data = p[13:] if not ep & 0x80 else bytes(max(length, 0))
            return self._submit(conn, req, urb_type, ep, flags, data, 'bulk')
        if t == q.T.CLEAR_HALT:
            if len(p) < 4:
                return q.build_clear_halt_ack(req, -errno.EPROTO)
            return q.build_clear_halt_ack(req, self._status_of(
                self.usb.clear_halt, struct.unpack_from('<I', p, 0)[0]))
        return self._iso(conn, req, p)

    def _iso(self, conn, req, p):
        f = q.parse_request(req)
        lens = f.get('packet_lengths')
        if not lens or f.get('problems'):
            return iso_answer(req, -errno.EPROTO, [])
        ep, total = f['endpoint'], sum(lens)
        is_in = bool(ep & 0x80)
        table_end = 17 + 12 * len(lens)
        data = bytes(total) if is_in else p[table_end:table_end + total].ljust(total, b'\0')
        buf = ctypes.create_string_buffer(data, max(total, 1))
        urb = usbfs.iso_urb(len(lens), endpoint=ep & 0xff, flags=usbfs.URB_ISO_ASAP,
                            buffer=ctypes.addressof(buf), buffer_length=total)
        for packet, length in zip(urb.iso, lens):
            packet.length = length
        return self._queue(conn, req, urb, buf, 'iso', is_in)

    def _control(self, conn, req, p):
        if len(p) < 16:
            return q.build_ctrl_ack(req, -errno.EPROTO)
        flags = struct.unpack_from('<I', p, 4)[0]
        setup = p[8:16]
        bm, br, wv, wi, wl = struct.unpack('<BBHHH', setup)
        if bm == 0x00 and br == 9:
            # usbfs holds the interfaces; only the active one can be asked for.
            return q.build_ctrl_ack(req, 0 if wv == self.active_config else -errno.EPIPE)
        if bm == 0x01 and br == 11:
            return q.build_ctrl_ack(req, self._status_of(
                self.usb.set_interface, wi, wv))
        data = setup + (p[16:16 + wl] if not bm & 0x80 else bytes(wl))
        return self._submit(conn, req, usbfs.URB_TYPE_CONTROL, 0, flags, data,
                            'ctrl')

    @staticmethod
    def _status_of(call, *args):
        try:
            call(*args)
            return 0
        except OSError as e:
            return -e.errno

    def _submit(self, conn, req, urb_type, ep, flags, data, kind):
        buf = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        urb = usbfs.Urb(type=urb_type, endpoint=ep & 0xff,
                        flags=usbfs.URB_SHORT_NOT_OK if flags & 2 else 0,
                        buffer=ctypes.addressof(buf), buffer_length=len(data))
        is_in = bool(ep & 0x80) if kind == 'bulk' else bool(data[0] & 0x80)
        return self._queue(conn, req, urb, buf, kind, is_in)

    def _queue(self, conn, req, urb, buf, kind, is_in):
        """Submits the URB; None, or the answer when usbfs refuses it."""
        h = q.parse_header(req)
        e = {'urb': urb, 'buf': buf, 'conn': conn, 'req': req, 'kind': kind,
             'in': is_in, 'key': (conn.id, h.tag), 'unlinked': False}
        at = ctypes.addressof(urb)
        with self.plock:
            self.pending[at] = e
            self.by_tag[e['key']] = e
            try:
                self.usb.submit(urb)
                return None
            except OSError as err:
                del self.pending[at]
                del self.by_tag[e['key']]
                status = -err.errno
        if kind == 'ctrl':
            return q.build_ctrl_ack(req, status)
        if kind == 'iso':
            return iso_answer(req, status, [])
        return q.build_bulk_ack(req, status)

    def unlink(self, conn, tag):
        with self.plock:
            e = self.by_tag.get((conn.id, tag))
            if e is None:
                return
            e['unlinked'] = True
            try:
                self.usb.discard(e['urb'])
            except OSError:
                pass    # it completed already; its answer is dropped

    # answers ----------------------------------------------------------------

    def _reap_loop(self):
        while not self.stopping.is_set():
            try:
                done = self.usb.reap(0.2)
            except OSError as err:
                print('usbfs reap failed: %s' % err, file=sys.stderr)
                return
            for at in done:
                with self.plock:
                    e = self.pending.pop(at, None)
                    if e is not None:
                        self.by_tag.pop(e['key'], None)
                if e is not None and not e['unlinked']:
                    e['conn'].send(self._answer_of(e), auto=True)

    def _answer_of(self, e):
        urb, req = e['urb'], e['req']
        status, actual = urb.status, max(urb.actual_length, 0)
        if e['kind'] == 'ctrl':
            data = e['buf'].raw[8:8 + actual] if e['in'] else b''
            return q.build_ctrl_ack(req, status, data, actual=actual)
        if e['kind'] == 'iso':
            packets, slot = [], 0
            for packet in urb.iso:
                data = e['buf'].raw[slot:slot + packet.actual_length] if e['in'] else b''
                packets.append((packet.length, packet.actual_length, packet.status, data))
                slot += packet.length
            return iso_answer(req, status, packets, urb.error_count, urb.start_frame, e['in'])
        if status != 0:
            return q.build_bulk_ack(req, status)
        if not e['in']:
            return q.build_bulk_ack(req, actual)
        data = bytearray(e['buf'].raw[:actual])
        if actual and urb.type == usbfs.URB_TYPE_BULK:
            self.bulk_in_answers += 1
            if self.flip_every and self.bulk_in_answers % self.flip_every == 0:
                data[actual // 2] ^= 0xff
        return q.build_bulk_ack(req, actual, data)


def iso_answer(req, status, packets, error_count=0, start_frame=0, is_in=False):
    """The answer to an isochronous request in the form of the request: 37
    to 36, 76 to 77.  packets: (length, actual, status, IN data) each."""
    if req[0] != q.T.ISO_TRANSFER_V2:
        return q.build_iso_ack(req, packets, status, error_count, start_frame, with_data=is_in)
    if is_in or status < 0:
        return q.build_iso_v2_ack(req, packets, status if status < 0 else None,
                                  error_count, start_frame)
    # Nothing comes back of an OUT transfer but what each packet took.
    records = b''.join(struct.pack('<IIi', ln, act, st) for ln, act, st, _ in packets)
    return q.answer_header(req, q.T.ISO_TRANSFER_V2_ACK,
                           struct.pack('<iii', 0, error_count, start_frame) + records)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--sysfs', required=True,
                    help='the device, e.g. /sys/bus/usb/devices/1-1')
    ap.add_argument('--address', type=int, default=1)
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--hostname', default='peerhost',
                    help='host name in the hello')
    ap.add_argument('--server-version', default='6.0.0', metavar='X.Y.Z',
                    help='server version in the hello (3.7.0 and older get '
                    'the older isochronous messages)')
    ap.add_argument('--flip-every', type=int, default=0, metavar='N')
    a = ap.parse_args(argv)
    version = [int(x) for x in a.server_version.split('.')]

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    try:
        dev = UsbfsDevice(a.sysfs, a.address, a.flip_every)
    except (OSError, ValueError) as err:
        q._print_event({'event': 'error', 'error': 'device: %s' % err})
        return 2
    peer = q.Peer(q._print_event, {
        'auto_hello': True, 'answer_pings': True, 'auto_answer': True,
        'log_usb': False,
        'hello': {'hostname': a.hostname, 'server_version': version}})
    peer.add_device(dev)
    try:
        peer.listen('127.0.0.1', a.port)
    except OSError as err:
        q._print_event({'event': 'error', 'error': str(err)})
        dev.close()
        return 2
    q._print_event({'event': 'device', 'address': a.address, 'sysfs': a.sysfs,
                    'vid': dev.vid, 'pid': dev.pid, 'speed': dev.speed,
                    'interfaces': dev.usb.interfaces})
    while not done.wait(0.5):
        pass
    peer.stop()
    dev.close()
    q._print_event({'event': 'quit', 'bulk_in_answers': dev.bulk_in_answers})
    return 0


if __name__ == '__main__':
    sys.exit(main())
