#!/usr/bin/python3
"""qemu's own emulated USB devices through the whole client, inside the VM:
a sound card (isochronous OUT) and a keyboard (interrupt IN) on qemu's xHCI
controller, each served by the usbfs test server and used through the
client, where the kernel's own class drivers bind the copy on vhci_hcd.

The sound card is played through twice, once by a server that gets the
compact isochronous messages (77/76, server version 6.4.0) and once by one
that gets the older ones (36/37, 3.7.0).  Each time aplay plays a known
pattern into the card snd-usb-audio makes on vhci_hcd: every frame carries
its round and its own number, so that the file qemu writes on the host shows
whether each frame arrived, in order and unchanged.  That check runs on the
host afterwards (--check-wav, run by the qemu-usb-vm wrapper); here each
round reports what it played.

The keyboard's keys are typed through qemu's monitor (QMP input-send-event,
on a serial port that qemu connects to its own monitor) and must arrive on
the input device of the copy on vhci_hcd as the same key events, in order.
"""

import argparse
import json
import os
import re
import select
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, 'peer'))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'peer'))
import usbfs  # noqa: E402
from usbtest_vm import Events, control, log, show, stop, wait_for, write  # noqa: E402

USB_DEVICES = '/sys/bus/usb/devices'
AUDIO = ('46f4', '0002')
KEYBOARD = ('0627', '0001')
SERVER_HOST = 'peerhost'
ADDRESS = 1
RATE, CHANNELS = 48000, 2
# (round number in the pattern, what, server version)
AUDIO_ROUNDS = [(1, 'compact messages (77/76)', '6.4.0'), (2, 'older messages (36/37)', '3.7.0')]


# ---------------------------------------------------------------------------
# The pattern: one frame is two little-endian 16-bit samples; the left one
# holds the frame's number, the right one the round (top 4 bits) and the
# number's upper 12 bits.  No frame of the pattern is all zeros, which is
# what the card plays when it has nothing.

def pattern(round_no, frames):
    return b''.join(struct.pack('<HH', i & 0xffff, round_no << 12 | (i >> 16) & 0xfff)
                    for i in range(frames))


def frame_of(left, right):
    return right >> 12, (right & 0xfff) << 16 | left


def check_wav(path, frames):
    """The host's check of what qemu's sound card played: one line per
    round; True when every frame of each round arrived, in order, with
    nothing else between them but silence."""
    with open(path, 'rb') as f:
        raw = f.read()
    at = raw.find(b'data')
    data = raw[at + 8:] if at >= 0 else raw[44:]
    data = data[:len(data) // 4 * 4]
    got = {n: [] for n, _, _ in AUDIO_ROUNDS}
    order = []
    silent, foreign = 0, 0
    for left, right in struct.iter_unpack('<HH', data):
        if left == 0 and right == 0:
            silent += 1
            continue
        round_no, i = frame_of(left, right)
        if round_no not in got or i >= frames:
            foreign += 1
            continue
        got[round_no].append(i)
        if not order or order[-1] != round_no:
            order.append(round_no)
    ok = True
    for round_no, what, _ in AUDIO_ROUNDS:
        seq = got[round_no]
        arrived = len(set(seq))
        steps = sum(1 for a, b in zip(seq, seq[1:]) if b != a + 1)
        in_order = seq == list(range(frames))
        ok = ok and in_order
        text = 'audio, %s: %d of %d frames arrived' % (what, arrived, frames)
        if in_order:
            text += ', in order, byte-exact'
        else:
            text += '; %d out of order or repeated, %d received in all' % (steps, len(seq))
        log(('PASS: ' if in_order else 'FAIL: ') + text)
    log('audio file: %d frames (%.1f s), %d silent, %d not of the pattern, rounds in the order %s' % (
        len(data) // 4, len(data) / 4 / RATE, silent, foreign, order))
    if foreign or order != sorted(set(order)):
        ok = False
    return ok


# ---------------------------------------------------------------------------
# Devices

def devices(vid_pid, on_vhci):
    """sysfs paths of the devices with these ids on vhci_hcd, or elsewhere
    (qemu's xHCI controller)."""
    out = []
    for name in os.listdir(USB_DEVICES):
        path = os.path.join(USB_DEVICES, name)
        if ':' in name or name.startswith('usb'):
            continue
        if (usbfs.read_attr(path, 'idVendor'), usbfs.read_attr(path, 'idProduct')) != vid_pid:
            continue
        real = os.path.realpath(path)
        if on_vhci == ('/vhci_hcd.' in real):
            out.append(path)
    return out


def below(class_dir, prefix, usb_path):
    """The name of the first class device (cardN, eventN) in class_dir that
    belongs to the USB device at usb_path."""
    base = os.path.realpath(usb_path) + '/'
    for name in sorted(os.listdir(class_dir)):
        if not re.fullmatch(prefix + r'\d+', name):
            continue
        real = os.path.realpath(os.path.join(class_dir, name))
        if real.startswith(base):
            return name
    return None


class Served:
    """One device served by the usbfs test server and used through the
    client, until close() gives it back."""

    def __init__(self, args, sysfs_path, vid_pid, name, server_version):
        self.args, self.vid_pid, self.name = args, vid_pid, name
        self.server_out = os.path.join(args.work, name + '-server.jsonl')
        self.client_log = os.path.join(args.work, name + '-client.log')
        self.address = '%s.%d' % (SERVER_HOST, ADDRESS)
        events = Events(self.server_out)
        self.server = subprocess.Popen(
            [sys.executable, args.server, '--sysfs', sysfs_path, '--address', str(ADDRESS),
             '--hostname', SERVER_HOST, '--server-version', server_version],
            stdout=open(self.server_out, 'w'), stderr=subprocess.STDOUT)
        self.client = None
        try:
            ready = wait_for('listening test server',
                             lambda: events.find(event='listening') or events.find(event='error')
                             or self.server.poll() is not None, 60)
            if not isinstance(ready, dict) or ready.get('event') != 'listening':
                raise RuntimeError('the test server did not start')
            ini = os.path.join(args.work, name + '.ini')
            write(ini, '[Settings]\nManualHubs=127.0.0.1:%d\n' % ready['port'])
            self.client = subprocess.Popen(
                [args.client, '-c', ini, '-l', self.client_log], stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(args.work, name + '-client.out'), 'w'),
                stderr=subprocess.STDOUT, cwd=args.work)
            wait_for('login at the test server', lambda: events.find(event='login', ok=True), 60)
            wait_for('device list', lambda: events.find(event='sent', name='DEVICE_EVENT'), 60)
            t0 = time.monotonic()
            reply = wait_for('answer to USE', lambda: (lambda r: r if r[0] == 0 else None)(
                control(args.client, 'USE,' + self.address)), 60, step=0.5)
            self.path = wait_for('device on vhci_hcd', lambda: (devices(vid_pid, True) or [None])[0], 90)
            log('%s: USE -> %s; attached as %s at %s Mb/s, %.1f s after USE' % (
                name, reply[1], os.path.basename(self.path), usbfs.read_attr(self.path, 'speed'),
                time.monotonic() - t0))
        except Exception:
            self.close(failed=True)
            raise

    def complaints(self):
        """The client's log lines about isochronous answers it could not use
        ("... does not add up; passed on as failed" and the like)."""
        try:
            with open(self.client_log, errors='replace') as f:
                return [line for line in f if 'sochronous answer' in line]
        except OSError:
            return []

    def close(self, failed=False):
        try:
            if self.client is not None and self.client.poll() is None and not failed:
                rc, text = control(self.args.client, 'STOP USING,' + self.address)
                if rc != 0:
                    raise RuntimeError('STOP USING was not answered OK: %s' % text)
                wait_for('detach from vhci_hcd', lambda: not devices(self.vid_pid, True), 60)
            if self.client is not None:
                status = stop(self.client, 'the client')
                self.client = None
                if status != 0 and not failed:
                    raise RuntimeError('the client ended with status %d after SIGTERM' % status)
        except Exception:
            failed = True
            raise
        finally:
            if failed:
                show(self.client_log, '%s: client log' % self.name)
                show(self.server_out, '%s: test server events' % self.name)
            if self.client is not None:
                stop(self.client, 'the client')
            self._end_server()

    def _end_server(self):
        # The test server is not what the round tests: what it checks (the
        # transfers through the client, the client's end) is done by now. A
        # server slow to let the device go is said and its stacks shown, and
        # the round's result stands.
        try:
            stop(self.server, 'the test server')
        except RuntimeError as err:
            log('NOTE: %s: %s; it was killed' % (self.name, err))
            show(self.server_out, '%s: test server events and stacks' % self.name)


# ---------------------------------------------------------------------------
# The sound card

class UsbMon:
    """The kernel's own record (usbmon) of the isochronous OUT transfers
    that came back to the class driver on one bus, from now on."""

    def __init__(self, busnum):
        subprocess.run(['modprobe', 'usbmon'], check=True)
        self.lines = []
        self.f = open('/sys/kernel/debug/usb/usbmon/%du' % busnum, 'rb', buffering=0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b''
        while True:
            chunk = self.f.read(65536)
            if not chunk:
                return
            pending += chunk
            *done, pending = pending.split(b'\n')
            self.lines += [line for line in done if b' C Zo:' in line]

    def out_completions(self, devnum, since=0):
        """(URBs, packets, failed packets) of the device's isochronous OUT
        completions from line index since on.  A completion reads
        'C Zo:BUS:DEV:EP status:interval:start_frame:error_count N ...'."""
        urbs = packets = failed = 0
        for line in self.lines[since:]:
            words = line.split()
            if len(words) < 6 or int(words[3].split(b':')[2]) != devnum:
                continue
            status = words[4].split(b':')
            urbs += 1
            packets += int(words[5])
            failed += int(words[5]) if int(status[0]) != 0 else int(status[-1])
        return urbs, packets, failed


def audio_round(args, round_no, what, version):
    path = wait_for('sound card on xHCI', lambda: (devices(AUDIO, False) or [None])[0], 30)
    data = os.path.join(args.work, 'pattern-%d.raw' % round_no)
    with open(data, 'wb') as f:
        # A second of silence after the pattern: when the road runs slower
        # than the sound (software emulation on a busy machine), the end of
        # the stream may be cut when aplay closes the card; what is cut then
        # is silence, which the check allows, and not the pattern.
        f.write(pattern(round_no, args.frames) + bytes(4 * RATE))
    served = Served(args, path, AUDIO, 'audio-%d' % round_no, version)
    try:
        card = wait_for('sound card on vhci_hcd', lambda: (lambda c: c if c and os.path.exists(
            '/dev/snd/pcmC%sD0p' % c[4:]) else None)(below('/sys/class/sound', 'card', served.path)), 60)
        mon = args.usbmon or UsbMon(int(usbfs.read_attr(served.path, 'busnum')))
        args.usbmon = mon
        since = len(mon.lines)
        t0 = time.monotonic()
        r = subprocess.run([args.aplay, '-q', '-D', 'hw:%s,0' % card[4:], '-t', 'raw', '-f', 'S16_LE',
                            '-c', str(CHANNELS), '-r', str(RATE), '--buffer-time=500000', data],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=args.frames / RATE * 10 + 60)
        took = time.monotonic() - t0
        # The last completions may still be on their way to the reader.
        wait_for('usbmon', lambda: len(mon.lines) > since, 10)
        urbs, packets, failed = mon.out_completions(int(usbfs.read_attr(served.path, 'devnum')), since)
        complaints = served.complaints()
        ok = r.returncode == 0 and urbs > 0 and failed == 0
        log('%s: audio, %s: aplay played %d frames (%.1f s of sound) into %s in %.1f s, exit status %d%s; '
            'the kernel got %d transfers (%d packets) back, %d packets failed' % (
                'PASS' if ok else 'FAIL', what, args.frames, args.frames / RATE, card, took, r.returncode,
                ' (%s)' % r.stdout.decode(errors='replace').strip().replace('\n', ' | ') if r.stdout.strip() else '',
                urbs, packets, failed))
        if complaints:
            log('audio, %s: the client passed on %d isochronous answers as failed, the first: %s' % (
                what, len(complaints), complaints[0].strip()))
    finally:
        served.close()
    return ok


# ---------------------------------------------------------------------------
# The keyboard

# (qemu key name, the kernel's key code): letters, digits, and shifted
# letters, which also carry the modifier byte of the report.
KEYS = [(c, code) for c, code in zip('qwertyuiopasdfghjklzxcvbnm', [
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50])]
KEYS += [(str(d % 10), 1 + d) for d in range(1, 11)]
SHIFT = ('shift', 42)
# Key events sent at a time: qemu's keyboard keeps at most 16 events that
# the guest has not fetched yet.
BATCH = 8
EV_KEY = 1
INPUT_EVENT = struct.Struct('llHHi')


def strokes():
    """Key events as sent: (key name, code, down) each."""
    out = []
    for name, code in KEYS:
        out += [(name, code, True), (name, code, False)]
    for name, code in KEYS[:4]:
        out += [(SHIFT[0], SHIFT[1], True), (name, code, True), (name, code, False), (SHIFT[0], SHIFT[1], False)]
    return out


class Qmp:
    """qemu's monitor, on a serial port of the guest."""

    def __init__(self, tty):
        # A monitor port on the console's interrupt loses its interrupts
        # (see qemu-usb-vm): say so rather than wait for answers in vain.
        irq = lambda name: open('/sys/class/tty/%s/irq' % name).read().strip()
        port = os.path.basename(tty)
        if irq(port) == irq('ttyS0'):
            raise RuntimeError('%s shares interrupt %s with the console' % (port, irq(port)))
        subprocess.run(['stty', '-F', tty, 'raw', '-echo', 'clocal'], check=True)
        self.fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
        self.buf = b''
        self.received = 0
        self.next_id = 1
        # Once in a while qemu's answer to the first command never reaches
        # the guest (seen on busy hosts, cause unknown): asked again, the
        # monitor says the negotiation is already done, which is as good.
        for attempt in range(3):
            try:
                self.call('qmp_capabilities', wait=10)
                break
            except RuntimeError as e:
                if 'already complete' in str(e):
                    break
                raise
            except TimeoutError:
                if attempt == 2:
                    raise

    def call(self, command, wait=30, **arguments):
        cid = self.next_id
        self.next_id += 1
        msg = {'execute': command, 'id': cid}
        if arguments:
            msg['arguments'] = arguments
        os.write(self.fd, json.dumps(msg).encode() + b'\n')
        end = time.monotonic() + wait
        while time.monotonic() < end:
            while b'\n' in self.buf:
                line, self.buf = self.buf.split(b'\n', 1)
                try:
                    reply = json.loads(line)
                except ValueError:
                    continue    # the greeting, cut by the port's start
                if isinstance(reply, dict) and reply.get('id') == cid:
                    if 'error' in reply:
                        raise RuntimeError('%s: %s' % (command, reply['error']))
                    return reply.get('return')
            if select.select([self.fd], [], [], 1)[0]:
                data = os.read(self.fd, 4096)
                self.received += len(data)
                self.buf += data
            else:
                # A blank line is nothing to the monitor, but it makes the
                # port's interrupt handler run, which also takes in whatever
                # has arrived.
                os.write(self.fd, b'\n')
        raise TimeoutError('no answer from qemu to %s (%d bytes from the monitor so far)' % (command, self.received))

    def keys(self, events):
        self.call('input-send-event', events=[
            {'type': 'key', 'data': {'down': down, 'key': {'type': 'qcode', 'data': name}}}
            for name, _, down in events])


def key_events(fd, timeout):
    """(code, down) of the key presses and releases read within timeout;
    the input core's own repeats are left out."""
    out = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not select.select([fd], [], [], max(0.0, end - time.monotonic()))[0]:
            break
        data = os.read(fd, INPUT_EVENT.size * 64)
        for _, _, etype, code, value in INPUT_EVENT.iter_unpack(data):
            if etype == EV_KEY and value in (0, 1):
                out.append((code, value == 1))
        if out:
            return out
    return out


def keyboard_round(args):
    path = wait_for('keyboard on xHCI', lambda: (devices(KEYBOARD, False) or [None])[0], 30)
    qmp = Qmp(args.qmp)
    served = Served(args, path, KEYBOARD, 'keyboard', '6.4.0')
    try:
        event = wait_for('input device on vhci_hcd', lambda: (lambda e: e if e and os.path.exists(
            '/dev/input/' + e) else None)(below('/sys/class/input', 'event', served.path)), 60)
        fd = os.open('/dev/input/' + event, os.O_RDONLY | os.O_NONBLOCK)
        sent = strokes()
        got = []
        t0 = time.monotonic()
        try:
            for at in range(0, len(sent), BATCH):
                batch = sent[at:at + BATCH]
                want = len(got) + len(batch)
                qmp.keys(batch)
                end = time.monotonic() + 15
                while len(got) < want and time.monotonic() < end:
                    got += key_events(fd, end - time.monotonic())
        finally:
            os.close(fd)
        expected = [(code, down) for _, code, down in sent]
        ok = got == expected
        if ok:
            log('PASS: keyboard: %d of %d key events received, in order (%s, %.1f s)' % (
                len(got), len(sent), event, time.monotonic() - t0))
        else:
            first = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b),
                         min(len(got), len(expected)))
            log('FAIL: keyboard: %d key events received of %d sent, the first %d as sent; '
                'then sent %s, received %s (key code, pressed)' % (
                    len(got), len(sent), first, expected[first:first + 3], got[first:first + 3]))
    finally:
        served.close()
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--client', default=os.path.join(HERE, 'qbclient'))
    ap.add_argument('--server', default=os.path.join(HERE, 'peer', 'usbfs_server.py'))
    ap.add_argument('--aplay', default='/usr/bin/aplay')
    ap.add_argument('--qmp', default='/dev/ttyS2', help='the serial port to qemu\'s monitor')
    ap.add_argument('--frames', type=int, default=96000, help='frames played each round')
    ap.add_argument('--work', default='/tmp/qemu-usb')
    ap.add_argument('--check-wav', metavar='FILE', help='on the host: check what the card played')
    args = ap.parse_args()
    args.usbmon = None
    if args.check_wav:
        return 0 if check_wav(args.check_wav, args.frames) else 1
    os.makedirs(args.work, exist_ok=True)
    ok = True
    for round_no, what, version in AUDIO_ROUNDS:
        try:
            ok = audio_round(args, round_no, what, version) and ok
        except Exception as err:
            log('FAIL: audio, %s: %s: %s' % (what, type(err).__name__, err))
            ok = False
    try:
        ok = keyboard_round(args) and ok
    except Exception as err:
        log('FAIL: keyboard: %s: %s' % (type(err).__name__, err))
        ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
