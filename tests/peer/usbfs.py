"""A real USB device through the kernel's usbfs (/dev/bus/usb/BBB/DDD), with
ctypes ioctls: what a test server needs to serve it, and the request that
runs one case of the kernel's usbtest driver on an interface it has bound.

Layouts are those of <linux/usbdevice_fs.h> on x86_64, written out here.
"""

import ctypes
import errno
import os
import select
import struct

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
_libc.ioctl.restype = ctypes.c_int


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord('U') << 8) | nr


_NONE, _WRITE, _READ = 0, 1, 2


class CtrlTransfer(ctypes.Structure):
    _fields_ = [('bRequestType', ctypes.c_uint8), ('bRequest', ctypes.c_uint8),
                ('wValue', ctypes.c_uint16), ('wIndex', ctypes.c_uint16),
                ('wLength', ctypes.c_uint16), ('timeout', ctypes.c_uint32),
                ('data', ctypes.c_void_p)]


class SetInterface(ctypes.Structure):
    _fields_ = [('interface', ctypes.c_uint), ('altsetting', ctypes.c_uint)]


class Urb(ctypes.Structure):
    _fields_ = [('type', ctypes.c_uint8), ('endpoint', ctypes.c_uint8),
                ('status', ctypes.c_int), ('flags', ctypes.c_uint),
                ('buffer', ctypes.c_void_p), ('buffer_length', ctypes.c_int),
                ('actual_length', ctypes.c_int), ('start_frame', ctypes.c_int),
                ('number_of_packets', ctypes.c_int),
                ('error_count', ctypes.c_int), ('signr', ctypes.c_uint),
                ('usercontext', ctypes.c_void_p)]


class IsoPacket(ctypes.Structure):
    _fields_ = [('length', ctypes.c_uint), ('actual_length', ctypes.c_uint),
                ('status', ctypes.c_int)]      # a negative errno


_iso_urb_types = {}


def iso_urb(packets, **fields):
    """An isochronous URB: the URB with its table of packets after it, as
    usbfs reads it; the packets are in .iso."""
    cls = _iso_urb_types.get(packets)
    if cls is None:
        cls = type('IsoUrb%d' % packets, (ctypes.Structure,),
                   {'_fields_': Urb._fields_ + [('iso', IsoPacket * packets)]})
        _iso_urb_types[packets] = cls
    return cls(type=URB_TYPE_ISO, number_of_packets=packets, **fields)


class IoctlRequest(ctypes.Structure):
    _fields_ = [('ifno', ctypes.c_int), ('ioctl_code', ctypes.c_int),
                ('data', ctypes.c_void_p)]


class UsbtestParam(ctypes.Structure):
    _fields_ = [('test_num', ctypes.c_uint32), ('iterations', ctypes.c_uint32),
                ('length', ctypes.c_uint32), ('vary', ctypes.c_uint32),
                ('sglen', ctypes.c_uint32), ('duration_sec', ctypes.c_int64),
                ('duration_usec', ctypes.c_int64)]


assert ctypes.sizeof(CtrlTransfer) == 24 and ctypes.sizeof(Urb) == 56
assert ctypes.sizeof(IoctlRequest) == 16 and ctypes.sizeof(UsbtestParam) == 40

CONTROL = _ioc(_READ | _WRITE, 0, ctypes.sizeof(CtrlTransfer))
SETINTERFACE = _ioc(_READ, 4, ctypes.sizeof(SetInterface))
SUBMITURB = _ioc(_READ, 10, ctypes.sizeof(Urb))
DISCARDURB = _ioc(_NONE, 11, 0)
REAPURBNDELAY = _ioc(_WRITE, 13, 8)
CLAIMINTERFACE = _ioc(_READ, 15, 4)
RELEASEINTERFACE = _ioc(_READ, 16, 4)
IOCTL = _ioc(_READ | _WRITE, 18, ctypes.sizeof(IoctlRequest))
CLEAR_HALT = _ioc(_READ, 21, 4)
DISCONNECT = _ioc(_NONE, 22, 0)
CONNECT = _ioc(_NONE, 23, 0)
USBTEST_REQUEST = _ioc(_READ | _WRITE, 100, ctypes.sizeof(UsbtestParam))

URB_TYPE_ISO, URB_TYPE_INTERRUPT, URB_TYPE_CONTROL, URB_TYPE_BULK = 0, 1, 2, 3
URB_SHORT_NOT_OK = 0x01
URB_ISO_ASAP = 0x02
assert ctypes.sizeof(IsoPacket) == 12 and ctypes.sizeof(iso_urb(2)) == 56 + 24


def ioctl(fd, request, arg=None):
    """The ioctl's result; OSError with the errno on failure."""
    ptr = None
    if isinstance(arg, int):
        ptr = arg
    elif arg is not None:
        ptr = ctypes.addressof(arg)
    r = _libc.ioctl(fd, request, ptr)
    if r < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return r


def read_attr(path, name, default=None):
    try:
        with open(os.path.join(path, name), 'rb') as f:
            data = f.read()
    except OSError:
        return default
    return data if name == 'descriptors' else data.decode().strip()


def devnode(sysfs_path):
    return '/dev/bus/usb/%03d/%03d' % (int(read_attr(sysfs_path, 'busnum')),
                                       int(read_attr(sysfs_path, 'devnum')))


def interface_dirs(sysfs_path):
    """The interfaces of the active configuration: (number, sysfs dir)."""
    name = os.path.basename(os.path.realpath(sysfs_path))
    out = []
    for entry in sorted(os.listdir(sysfs_path)):
        if entry.startswith(name + ':'):
            d = os.path.join(sysfs_path, entry)
            out.append((int(read_attr(d, 'bInterfaceNumber'), 16), d))
    return out


def bound_driver(interface_dir):
    link = os.path.join(interface_dir, 'driver')
    return os.path.basename(os.readlink(link)) if os.path.islink(link) else None


def run_usbtest(node, ifno, test, iterations, length=0, vary=0, sglen=0):
    """One usbtest case: (0 or the negative errno, seconds the driver took)."""
    fd = os.open(node, os.O_RDWR)
    try:
        p = UsbtestParam(test, iterations, length, vary, sglen)
        req = IoctlRequest(ifno, USBTEST_REQUEST, ctypes.addressof(p))
        try:
            ioctl(fd, IOCTL, req)
            status = 0
        except OSError as e:
            status = -e.errno
        return status, p.duration_sec + p.duration_usec / 1e6
    finally:
        os.close(fd)


class Device:
    """An opened device whose interfaces this process claims, taken from
    whatever kernel driver had them."""

    def __init__(self, sysfs_path):
        self.sysfs = sysfs_path
        self.fd = os.open(devnode(sysfs_path), os.O_RDWR)
        self.interfaces = [n for n, _ in interface_dirs(sysfs_path)]
        for n in self.interfaces:
            try:
                ioctl(self.fd, IOCTL, IoctlRequest(n, DISCONNECT, None))
            except OSError as e:
                if e.errno != errno.ENODATA:    # no driver bound
                    raise
            ioctl(self.fd, CLAIMINTERFACE, ctypes.c_uint(n))

    def close(self):
        if self.fd >= 0:
            for n in self.interfaces:
                try:
                    ioctl(self.fd, RELEASEINTERFACE, ctypes.c_uint(n))
                except OSError:
                    pass
            os.close(self.fd)
            self.fd = -1

    def set_interface(self, interface, alt):
        ioctl(self.fd, SETINTERFACE, SetInterface(interface, alt))

    def clear_halt(self, endpoint):
        ioctl(self.fd, CLEAR_HALT, ctypes.c_uint(endpoint))

    def submit(self, urb):
        ioctl(self.fd, SUBMITURB, urb)

    def discard(self, urb):
        ioctl(self.fd, DISCARDURB, urb)

    def reap(self, timeout):
        """Addresses of the URBs that completed, waiting up to timeout
        seconds for the first."""
        select.select([], [self.fd], [], timeout)
        done = []
        ptr = ctypes.c_void_p()
        while True:
            try:
                ioctl(self.fd, REAPURBNDELAY, ptr)
            except OSError as e:
                if e.errno == errno.EAGAIN:
                    return done
                raise
            done.append(ptr.value)


def setup_bytes(bm, br, wv, wi, wl):
    return struct.pack('<BBHHH', bm, br, wv, wi, wl)
