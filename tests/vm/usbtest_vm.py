#!/usr/bin/python3
"""The kernel's own USB test suite (the usbtest driver) through the whole
client, inside the VM.

A configfs gadget with the SourceSink function (ids 0525:a4a0, "gadget
zero") runs on dummy_hcd's device controller and enumerates on its host
side, where usbtest binds it.  Each case runs there first, directly.  Then
the usbfs test server takes the device over and serves it on loopback, the
real client is told USE through its control option, the device appears on
vhci_hcd, usbtest binds it there as well, and the same cases run again
through the client.  STOP USING detaches it and SIGTERM ends the client.

Every case that passes directly must pass through the client; a case that
fails directly is reported and skipped.  dummy_hcd has no isochronous
endpoints, so the isochronous cases (15, 16, 22 and 23) cannot run this way:
the isochronous tests of the USB bridge cover that road, and qemu_usb_vm.py
plays qemu's USB sound card through the client.  usbtest answers EOPNOTSUPP
on this device for the interrupt cases (25, 26) and for 27 and 28, so they
are left out as well.

--flip-every N tells the server to spoil every Nth bulk IN answer: then the
bulk IN cases must fail through the client, each with usbtest's own report
of the inverted byte in the kernel log (and this program succeeds only when
they do).

--link-loss runs no cases: with bulk IN reads streaming through usbfs on the
device as vhci_hcd shows it, the server is killed.  Every read still waiting
must come back with an error within the bound (the client drops a silent
server 10 to 13 s after its last message), the port must be free again, the
kernel must not reset the device, and once the server is back on its port
the client must connect again and USE must attach the device, which then
carries data as before.
"""

import argparse
import ctypes
import errno
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'peer'))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'peer'))
import usbfs  # noqa: E402

VID, PID = '0525', 'a4a0'
GADGET = '/sys/kernel/config/usb_gadget/qbzero'
USB_DEVICES = '/sys/bus/usb/devices'
ADDRESS = 1
SERVER_HOST = 'peerhost'
MODULES = ('dummy_hcd', 'libcomposite', 'usb_f_ss_lb', 'usbtest')

# (test, iterations, length, vary, sglen, what).  Lengths and counts keep the
# whole run within a few minutes of an emulated CPU.
CASES = [
    (1, 64, 512, 0, 0, 'bulk OUT'),
    (1, 16, 65536, 0, 0, 'bulk OUT'),
    (2, 64, 512, 0, 0, 'bulk IN'),
    (2, 16, 65536, 0, 0, 'bulk IN'),
    (3, 64, 4096, 421, 0, 'bulk OUT, varying lengths'),
    (4, 64, 4096, 421, 0, 'bulk IN, varying lengths'),
    (5, 16, 4096, 0, 8, 'bulk OUT scatter-gather'),
    (6, 16, 4096, 0, 8, 'bulk IN scatter-gather'),
    (7, 16, 4096, 512, 8, 'bulk OUT scatter-gather, varying'),
    (8, 16, 4096, 512, 8, 'bulk IN scatter-gather, varying'),
    (9, 4, 0, 0, 0, 'chapter 9 control'),
    (10, 8, 0, 0, 8, 'queued control'),
    (11, 16, 512, 0, 0, 'unlink reads'),
    (12, 4, 512, 0, 8, 'unlink queued writes'),
    (13, 4, 0, 0, 0, 'halts set and cleared'),
    (14, 32, 256, 37, 0, 'vendor control, varying lengths'),
    (17, 16, 4096, 0, 0, 'bulk OUT, odd buffer address'),
    (18, 16, 4096, 0, 0, 'bulk IN, odd buffer address'),
    (19, 16, 4096, 0, 0, 'bulk OUT, odd address, premapped'),
    (20, 16, 4096, 0, 0, 'bulk IN, odd address, premapped'),
    (21, 16, 256, 37, 0, 'vendor control, odd buffer address'),
    (24, 16, 512, 0, 8, 'bulk OUT queue unlinked at submit'),
    (29, 16, 512, 0, 0, 'data toggle cleared between writes'),
]
# With the fault switch: the cases that check bulk IN data (usbtest does not
# check what its scatter-gather reads bring), each with more than ten answers.
FAULT_CASES = [
    (2, 64, 512, 0, 0, 'bulk IN'),
    (2, 16, 65536, 0, 0, 'bulk IN'),
]


def log(text):
    print(text, flush=True)


def wait_for(what, test, timeout, step=0.05):
    """test() until it gives something true, up to timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise TimeoutError('no %s after %d s' % (what, timeout))
        time.sleep(step)


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def sh(*cmd):
    subprocess.run(cmd, check=True)


# ---------------------------------------------------------------------------
# The gadget and its two views

def start_gadget():
    for m in MODULES:
        sh('modprobe', m)
    # Both ends use the same data: byte i of each packet is i % 63.
    write('/sys/module/usbtest/parameters/pattern', '1')
    if not os.path.isdir('/sys/kernel/config/usb_gadget'):
        sh('mount', '-t', 'configfs', 'configfs', '/sys/kernel/config')
    os.makedirs(GADGET + '/strings/0x409', exist_ok=True)
    write(GADGET + '/idVendor', '0x' + VID)
    write(GADGET + '/idProduct', '0x' + PID)
    write(GADGET + '/strings/0x409/manufacturer', 'Quillbridge tests')
    write(GADGET + '/strings/0x409/product', 'gadget zero')
    write(GADGET + '/strings/0x409/serialnumber', 'QBZ0001')
    os.makedirs(GADGET + '/configs/c.1', exist_ok=True)
    os.makedirs(GADGET + '/functions/SourceSink.0', exist_ok=True)
    write(GADGET + '/functions/SourceSink.0/pattern', '1')
    os.symlink(GADGET + '/functions/SourceSink.0', GADGET + '/configs/c.1/SourceSink.0')
    write(GADGET + '/UDC', 'dummy_udc.0')


def gadget_devices(controller):
    """sysfs paths of gadget-zero devices below a controller whose platform
    device name starts with controller ('dummy_hcd' or 'vhci_hcd')."""
    out = []
    for name in os.listdir(USB_DEVICES):
        path = os.path.join(USB_DEVICES, name)
        if ':' in name or name.startswith('usb'):
            continue
        if usbfs.read_attr(path, 'idVendor') != VID or usbfs.read_attr(path, 'idProduct') != PID:
            continue
        if '/%s.' % controller in os.path.realpath(path):
            out.append(path)
    return out


def usbtest_interface(controller):
    """(sysfs path, device node, interface number) of the gadget below the
    controller once usbtest has bound it and its node exists."""
    for path in gadget_devices(controller):
        for n, d in usbfs.interface_dirs(path):
            if usbfs.bound_driver(d) == 'usbtest':
                node = usbfs.devnode(path)
                if os.path.exists(node):
                    return path, node, n
    return None


# ---------------------------------------------------------------------------
# The cases

# usbtest's complaint about a byte that is not the pattern's.
DATA_CHECK = r'buf\[(\d+)\] = (\d+) \(not (\d+)\)'


def data_check_failures(busid):
    text = subprocess.run(['dmesg'], stdout=subprocess.PIPE).stdout.decode(errors='replace')
    return [line.split('] ', 1)[-1] for line in text.splitlines()
            if re.search(r'usbtest %s:\S+: ' % re.escape(busid) + DATA_CHECK, line)]


def run_cases(node, ifno, cases):
    results = []
    for test, iterations, length, vary, sglen, _ in cases:
        status, seconds = usbfs.run_usbtest(node, ifno, test, iterations, length, vary, sglen)
        results.append((status, seconds))
    return results


def params(case):
    test, iterations, length, vary, sglen, _ = case
    text = '%d x %d B' % (iterations, length) if length else '%d x' % iterations
    if vary:
        text += ' vary %d' % vary
    if sglen:
        text += ' %s %d' % ('queue' if test in (10, 12, 24) else 'sg', sglen)
    return text


def result_text(status):
    if status == 0:
        return 'pass'
    name = {-22: 'EINVAL', -75: 'EOVERFLOW', -32: 'EPIPE', -110: 'ETIMEDOUT',
            -71: 'EPROTO', -121: 'EREMOTEIO', -95: 'EOPNOTSUPP', -5: 'EIO',
            -104: 'ECONNRESET', -2: 'ENOENT', -19: 'ENODEV'}.get(status)
    return 'fail %d%s' % (status, ' (%s)' % name if name else '')


def table(cases, direct, through):
    log('%-5s %-34s %-26s %10s %10s  %s' % ('case', 'what', 'params', 'direct s', 'client s', 'result'))
    for case, (ds, dt), tr in zip(cases, direct, through):
        if ds != 0:
            log('%-5d %-34s %-26s %10.3f %10s  skipped: fails directly, %s' % (
                case[0], case[5], params(case), dt, '-', result_text(ds)))
            continue
        if tr is None:
            log('%-5d %-34s %-26s %10.3f %10s  not run through the client' % (
                case[0], case[5], params(case), dt, '-'))
            continue
        ts, tt = tr
        log('%-5d %-34s %-26s %10.3f %10.3f  %s' % (
            case[0], case[5], params(case), dt, tt, result_text(ts)))


# ---------------------------------------------------------------------------
# Server and client

class Events:
    """JSON event lines a process writes to a file."""

    def __init__(self, path):
        self.path = path

    def find(self, **match):
        try:
            with open(self.path) as f:
                lines = f.readlines()
        except OSError:
            return None
        for line in lines:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if all(ev.get(k) == v for k, v in match.items()):
                return ev
        return None


def control(client, command):
    r = subprocess.run([client, '-t', command], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    return r.returncode, r.stdout.decode(errors='replace').strip()


def stop(proc, what, timeout=30):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        # The test servers write every thread's stack to their output at
        # SIGUSR1: where it hangs is then in the log shown for the failure.
        proc.send_signal(signal.SIGUSR1)
        time.sleep(1)
        proc.kill()
        proc.wait()
        raise RuntimeError('%s did not end within %d s of SIGTERM' % (what, timeout))


def show(path, title):
    try:
        with open(path, errors='replace') as f:
            text = f.read()
    except OSError:
        return
    log('--- %s (%s) ---' % (title, path))
    log(text[-6000:].rstrip())


def through_client(args, work, direct_path, cases):
    server_out = os.path.join(work, 'server.jsonl')
    client_log = os.path.join(work, 'client.log')
    ini = os.path.join(work, 'qbui.ini')
    events = Events(server_out)
    cmd = [sys.executable, args.server, '--sysfs', direct_path,
           '--address', str(ADDRESS), '--hostname', SERVER_HOST]
    if args.flip_every:
        cmd += ['--flip-every', str(args.flip_every)]
    server = subprocess.Popen(cmd, stdout=open(server_out, 'w'), stderr=subprocess.STDOUT)
    client = None
    try:
        ready = wait_for('listening test server',
                         lambda: events.find(event='listening') or events.find(event='error')
                         or server.poll() is not None, 60)
        if not isinstance(ready, dict) or ready.get('event') != 'listening':
            raise RuntimeError('the test server did not start')
        write(ini, '[Settings]\nManualHubs=127.0.0.1:%d\n' % ready['port'])
        client = subprocess.Popen([args.client, '-c', ini, '-l', client_log],
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, 'client.out'), 'w'),
                                  stderr=subprocess.STDOUT, cwd=work)
        wait_for('login at the test server', lambda: events.find(event='login', ok=True), 60)
        # The device list goes out on the client's ready message; USE needs it.
        wait_for('device list', lambda: events.find(event='sent', name='DEVICE_EVENT'), 60)
        address = '%s.%d' % (SERVER_HOST, ADDRESS)
        t0 = time.monotonic()
        reply = wait_for('answer to USE', lambda: (lambda r: r if r[0] == 0 else None)(
            control(args.client, 'USE,' + address)), 60, step=0.5)
        log('USE,%s -> %s' % (address, reply[1]))
        found = wait_for('gadget on vhci_hcd bound by usbtest',
                         lambda: usbtest_interface('vhci_hcd'), 90)
        log('attached as %s (%s), usbtest bound, %.1f s after USE' % (
            os.path.basename(found[0]), found[1], time.monotonic() - t0))
        through = run_cases(found[1], found[2], cases)
        rc, text = control(args.client, 'STOP USING,' + address)
        log('STOP USING,%s -> %s (exit status %d)' % (address, text, rc))
        if rc != 0:
            raise RuntimeError('STOP USING was not answered OK')
        wait_for('detach from vhci_hcd', lambda: not gadget_devices('vhci_hcd'), 60)
        log('detached')
        status = stop(client, 'the client')
        client = None
        if status != 0:
            raise RuntimeError('the client ended with status %d after SIGTERM' % status)
        log('client ended with status 0 after SIGTERM')
        return through, os.path.basename(found[0])
    except Exception:
        show(client_log, 'client log')
        show(server_out, 'test server events')
        raise
    finally:
        if client is not None:
            stop(client, 'the client')
        stop(server, 'the test server')


# ---------------------------------------------------------------------------
# A server lost in the middle of a transfer

# The client closes a server that fell silent at the first ping check 10 s
# after its last message (checks every 3 s); the rest is slack for the
# emulated CPU and the detach.
LINK_LOSS_LIMIT = 25.0
IN_FLIGHT = 4
READ_SIZE = 16384


def bulk_in_endpoint(path):
    """The first bulk IN endpoint address of the device's interfaces."""
    for _, d in usbfs.interface_dirs(path):
        for entry in sorted(os.listdir(d)):
            if entry.startswith('ep_') and usbfs.read_attr(os.path.join(d, entry), 'type') == 'Bulk' \
                    and usbfs.read_attr(os.path.join(d, entry), 'direction') == 'in':
                return int(entry[3:], 16)
    raise RuntimeError('no bulk IN endpoint on %s' % path)


class BulkReads:
    """Bulk IN reads kept in flight on a device through usbfs."""

    def __init__(self, path):
        self.dev = usbfs.Device(path)
        self.ep = bulk_in_endpoint(path)
        self.urbs = {}
        self.buffers = []
        self.good = 0
        self.failed = []
        for i in range(IN_FLIGHT):
            buf = ctypes.create_string_buffer(READ_SIZE)
            urb = usbfs.Urb(type=usbfs.URB_TYPE_BULK, endpoint=self.ep, buffer=ctypes.addressof(buf),
                            buffer_length=READ_SIZE, usercontext=i)
            self.buffers.append(buf)
            self.urbs[ctypes.addressof(urb)] = urb
        self.waiting = set()

    def submit_all(self):
        for address, urb in self.urbs.items():
            self.dev.submit(urb)
            self.waiting.add(address)

    def pump(self, resubmit, timeout=0.2):
        """Reaps what completed; False once the device is gone (after what
        it completed before going has been reaped)."""
        select.select([], [self.dev.fd], [], timeout)
        done = []
        gone = False
        ptr = ctypes.c_void_p()
        while True:
            try:
                usbfs.ioctl(self.dev.fd, usbfs.REAPURBNDELAY, ptr)
            except OSError as e:
                if e.errno == errno.EAGAIN:
                    break
                if e.errno == errno.ENODEV:
                    gone = True
                    break
                raise
            done.append(ptr.value)
        for address in done:
            self.waiting.discard(address)
            urb = self.urbs[address]
            if urb.status == 0:
                self.good += 1
            else:
                self.failed.append(urb.status)
            if resubmit and urb.status == 0:
                try:
                    self.dev.submit(urb)
                except OSError as e:
                    # The device went between the reap and the submit.
                    self.failed.append(-e.errno)
                    continue
                self.waiting.add(address)
        return not gone

    def close(self):
        try:
            self.dev.close()
        except OSError:
            pass


def vhci_ports_used():
    try:
        with open('/sys/devices/platform/vhci_hcd.0/status') as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return []
    return [line for line in lines if len(line.split()) > 2 and line.split()[2] == '006']


def kernel_lines():
    text = subprocess.run(['dmesg'], stdout=subprocess.PIPE).stdout.decode(errors='replace')
    return text.splitlines()


class Server:
    """The usbfs test server on a port, its events in a file of their own."""

    def __init__(self, args, work, direct_path, port, name):
        self.out = os.path.join(work, name + '.jsonl')
        self.events = Events(self.out)
        self.proc = subprocess.Popen(
            [sys.executable, args.server, '--sysfs', direct_path, '--address', str(ADDRESS),
             '--hostname', SERVER_HOST, '--port', str(port)],
            stdout=open(self.out, 'w'), stderr=subprocess.STDOUT)
        ready = wait_for('listening test server',
                         lambda: self.events.find(event='listening') or self.events.find(event='error')
                         or self.proc.poll() is not None, 60)
        if not isinstance(ready, dict) or ready.get('event') != 'listening':
            raise RuntimeError('the test server did not start: %s' % ready)
        self.port = ready['port']

    def logged_in(self, timeout):
        wait_for('login at the test server', lambda: self.events.find(event='login', ok=True), timeout)
        # The device list goes out on the client's ready message; USE needs it.
        wait_for('device list', lambda: self.events.find(event='sent', name='DEVICE_EVENT'), 60)


def use_and_read(args, address, what):
    """USE through the control option until it is answered OK, then the
    gadget's sysfs path on vhci_hcd once it is enumerated."""
    t0 = time.monotonic()
    reply = wait_for('answer to USE', lambda: (lambda r: r if r[0] == 0 else None)(
        control(args.client, 'USE,' + address)), 60, step=0.5)
    log('%s: USE,%s -> %s' % (what, address, reply[1]))
    found = wait_for('gadget on vhci_hcd bound by usbtest', lambda: usbtest_interface('vhci_hcd'), 90)
    log('%s: attached as %s, %.1f s after USE' % (what, os.path.basename(found[0]), time.monotonic() - t0))
    return found[0]


def link_loss(args, work, direct_path):
    client_log = os.path.join(work, 'client.log')
    ini = os.path.join(work, 'qbui.ini')
    server = Server(args, work, direct_path, 0, 'server')
    again = None
    client = None
    reads = None
    try:
        # A short refresh, so that the server is looked for again soon
        # after it comes back; the ping settings stay the defaults.
        write(ini, '[General]\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=127.0.0.1:%d\n' % server.port)
        client = subprocess.Popen([args.client, '-c', ini, '-l', client_log],
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, 'client.out'), 'w'),
                                  stderr=subprocess.STDOUT, cwd=work)
        server.logged_in(60)
        address = '%s.%d' % (SERVER_HOST, ADDRESS)
        path = use_and_read(args, address, 'first')

        reads = BulkReads(path)
        reads.submit_all()
        end = time.monotonic() + 2
        while time.monotonic() < end and reads.pump(True):
            pass
        if reads.good == 0 or reads.failed:
            raise RuntimeError('the reads did not flow before the loss: %d good, failures %s' % (
                reads.good, reads.failed))
        log('reads flowing: %d of %d B in 2 s, %d in flight' % (reads.good, READ_SIZE, len(reads.waiting)))

        before = len(kernel_lines())
        in_flight = len(reads.waiting)
        server.proc.kill()
        server.proc.wait()
        killed = time.monotonic()
        good_before = reads.good
        # Reads answered before the kill may still be on their way; each is
        # read again until one waits for the server that is gone.
        while reads.waiting and time.monotonic() - killed < LINK_LOSS_LIMIT + 20:
            if not reads.pump(True, 0.5) and reads.waiting:
                # Gone with reads not given back: they can never be now.
                break
        back = time.monotonic() - killed
        log('server killed with %d reads in flight: the last came back %.1f s later (limit %.0f s); '
            '%d ended with an error %s, %d answered before the kill were read again, %d never came back' % (
                in_flight, back, LINK_LOSS_LIMIT, len(reads.failed), sorted(set(reads.failed)),
                reads.good - good_before, len(reads.waiting)))
        if reads.waiting:
            raise RuntimeError('%d reads never came back' % len(reads.waiting))
        if back > LINK_LOSS_LIMIT:
            raise RuntimeError('the reads came back after %.1f s, over the limit of %.0f s' % (
                back, LINK_LOSS_LIMIT))
        if not reads.failed:
            raise RuntimeError('no read ended with an error')
        reads.close()
        reads = None
        wait_for('port free on vhci_hcd', lambda: not vhci_ports_used() and not gadget_devices('vhci_hcd'), 30)
        log('port free, device gone from vhci_hcd')

        again = Server(args, work, direct_path, server.port, 'server-again')
        back_at = time.monotonic()
        again.logged_in(90)
        log('client connected again %.1f s after the server came back' % (time.monotonic() - back_at))
        path = use_and_read(args, address, 'again')
        reads = BulkReads(path)
        reads.submit_all()
        end = time.monotonic() + 1
        while time.monotonic() < end and reads.pump(True):
            pass
        log('reads after the reconnect: %d good, failures %s' % (reads.good, reads.failed))
        if reads.good == 0 or reads.failed:
            raise RuntimeError('the device does not carry data again')
        reads.close()
        reads = None
        resets = [line for line in kernel_lines()[before:] if re.search(r'\breset\b.*\bvhci_hcd\b', line)]
        for line in resets:
            log('kernel: %s' % line)
        if resets:
            raise RuntimeError('the kernel reset the device %d times after the loss' % len(resets))
        log('no device reset in the kernel log')

        rc, text = control(args.client, 'STOP USING,' + address)
        log('STOP USING,%s -> %s (exit status %d)' % (address, text, rc))
        wait_for('detach from vhci_hcd', lambda: not gadget_devices('vhci_hcd'), 60)
        status = stop(client, 'the client')
        client = None
        if status != 0:
            raise RuntimeError('the client ended with status %d after SIGTERM' % status)
        log('PASS: the link loss gave every read back with an error, freed the port, and the device works again')
        return 0
    except Exception:
        show(client_log, 'client log')
        show(server.out, 'test server events')
        if again is not None:
            show(again.out, 'test server events, second run')
        raise
    finally:
        if reads is not None:
            reads.close()
        if client is not None:
            stop(client, 'the client')
        if server.proc.poll() is None:
            stop(server.proc, 'the test server')
        if again is not None:
            stop(again.proc, 'the second test server')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--client', default=os.path.join(HERE, 'qbclient'))
    ap.add_argument('--server', default=os.path.join(HERE, 'peer', 'usbfs_server.py'))
    ap.add_argument('--flip-every', type=int, default=0)
    ap.add_argument('--link-loss', action='store_true')
    ap.add_argument('--work', default='/tmp/usbtest')
    args = ap.parse_args()
    cases = FAULT_CASES if args.flip_every else CASES
    os.makedirs(args.work, exist_ok=True)

    start_gadget()
    path, node, ifno = wait_for('gadget on dummy_hcd bound by usbtest',
                                lambda: usbtest_interface('dummy_hcd'), 60)
    log('gadget zero at %s (%s), usbtest bound to interface %d' % (os.path.basename(path), node, ifno))
    if args.link_loss:
        try:
            return link_loss(args, args.work, path)
        except Exception as err:
            log('FAIL: %s: %s' % (type(err).__name__, err))
            return 1
    log('not run: the isochronous cases 15, 16, 22 and 23 (dummy_hcd has no isochronous endpoints)')
    direct = run_cases(node, ifno, cases)
    log('direct run done')
    runnable = [c for c, (s, _) in zip(cases, direct) if s == 0]
    if not runnable:
        table(cases, direct, [])
        log('FAIL: no case passes directly')
        return 1
    try:
        through_runnable, busid = through_client(args, args.work, path, runnable)
        through_runnable = iter(through_runnable)
    except Exception as err:    # the road through the client broke: say where
        table(cases, direct, [None] * len(cases))
        log('FAIL: %s: %s' % (type(err).__name__, err))
        return 1
    through = [next(through_runnable) if s == 0 else None for s, _ in direct]
    table(cases, direct, through)

    failed = [c for c, r in zip(cases, through) if r is not None and r[0] != 0]
    if args.flip_every:
        missed = [c for c, r in zip(cases, through) if r is not None and r[0] != -22]
        if missed:
            log('FAIL: with every %dth bulk IN answer spoilt, %d case(s) do not fail with EINVAL through the client' % (
                args.flip_every, len(missed)))
            return 1
        # The failures must be usbtest's data check finding the very bytes the
        # server inverted.
        found = data_check_failures(busid)
        for line in found:
            log('kernel: %s' % line)
        if len(found) < len(failed) or any(int(got) != int(want) ^ 0xff for _, got, want in
                                           (re.search(DATA_CHECK, line).groups() for line in found)):
            log('FAIL: usbtest did not report each spoilt byte as such')
            return 1
        log('PASS: with every %dth bulk IN answer spoilt, all %d case(s) fail through the client' % (
            args.flip_every, len(failed)))
        return 0
    if failed:
        log('FAIL: %d case(s) pass directly but fail through the client' % len(failed))
        return 1
    log('PASS: all %d cases that pass directly pass through the client' % len(runnable))
    return 0


if __name__ == '__main__':
    sys.exit(main())
