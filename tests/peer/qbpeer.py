#!/usr/bin/python3
"""Loopback stand-in for a USB server, for the client's tests.

It speaks the server side of the server link: size-prefixed messages with
a 33-byte header, optionally LZ4-block compressed; login, hello and pings;
device events, bind and unbind acknowledgements, server notices, and the
answers to USB transfer requests from a small programmable device model.

It is written on its own, apart from the client code, so that a wrong
offset in the client is not repeated here.  Use it as a module
(``Peer``) or as a program driven by JSON lines on stdin (see README.md).

Needs Debian's python3-lz4: run it with /usr/bin/python3.
"""

import argparse
import hashlib
import ipaddress
import json
import queue
import signal
import socket
import struct
import sys
import threading
import time

import lz4.block

# ---------------------------------------------------------------------------
# Wire constants

HEADER_SIZE = 33
PREFIX_SIZE = 8
MAX_MESSAGE = 52428800          # 50 MiB, inclusive
DEFAULT_COMPRESSION_LIMIT = 384
DESCRIPTOR_BLOCK_SIZE = 65553
BIND_ACK_NAME_OFFSET = 38 + DESCRIPTOR_BLOCK_SIZE   # 65591
LOGIN_SIZE = 165
HELLO_FULL_PAYLOAD = 724
DEVICE_EVENT_FULL_PAYLOAD = 571
DEVICE_EVENT_BASE_PAYLOAD = 226
CONFIG_CHANGED_FULL_PAYLOAD = 192


class T:
    """Message type numbers."""
    CLIENT_LOGIN = 0
    SERVER_HELLO = 1
    UNBIND_ACK = 7
    CLIENT_READY = 9
    PING = 10
    PING_ACK = 11
    SERVER_PING = 12
    CTRL_TRANSFER = 13
    CTRL_TRANSFER_ACK = 14
    SERVER_PING_ACK = 15
    DEVICE_EVENT = 16
    BULK_INT_TRANSFER = 18
    BULK_INT_TRANSFER_ACK = 19
    SERVER_MESSAGE = 24
    USE_DEVICE = 25
    CLEAR_HALT = 26
    CLEAR_HALT_ACK = 27
    UNLINK = 30
    UNLINK_ACK = 31
    STOP_USING_DEVICE = 35
    ISO_TRANSFER = 36
    ISO_TRANSFER_ACK = 37
    BIND_ACK = 39
    RENAME_SERVER = 40
    SERVER_CONFIG_CHANGED = 41
    SET_DEVICE_NICKNAME = 42
    SERVER_PLAIN_MESSAGE = 45
    SET_DEBUG_LEVEL = 46
    DEVICE_COMMAND = 47
    PORT_POWER_CONTROL = 48
    PORT_POWER_CONTROL_ACK = 49
    START_SERVER_ADMIN = 54
    START_SERVER_ADMIN_ACK = 55
    REMOTE_EXEC = 56
    REMOTE_EXEC_RESPONSE = 57
    SERVER_CALLBACK = 60
    IGNORE_DEVICE = 61
    ADD_REVERSE_CLIENT = 62
    REMOVE_REVERSE_CLIENT = 63
    LIST_REVERSE_CLIENTS = 64
    LIST_REVERSE_CLIENTS_ACK = 65
    USE_DEVICE_WITH_PASSWORD = 66
    SERVER_USE_DEVICE = 67
    ENCRYPTED_REQUEST = 69
    TOGGLE_FARLUME = 75
    ISO_TRANSFER_V2_ACK = 76
    ISO_TRANSFER_V2 = 77
    QUERY_TEXT = 78
    QUERY_TEXT_ACK = 79
    CLIENT_TEXT = 80
    DEVICE_TIME_QUERY = 81
    DEVICE_TIME_QUERY_ACK = 82
    CLAIM_PORT = 83
    RELEASE_PORT = 84
    DEVICE_VALUE_QUERY = 85
    DEVICE_VALUE_QUERY_ACK = 86
    AUTOPROBE_OFF = 87
    AUTOPROBE_ON = 88
    AVAILABLE_GADGETS_QUERY = 89
    AVAILABLE_GADGETS_ACK = 90
    SEND_TO_GADGET = 91


TYPE_NAMES = {v: k for k, v in vars(T).items() if not k.startswith('_')}

USB_REQUEST_TYPES = (T.CTRL_TRANSFER, T.BULK_INT_TRANSFER, T.CLEAR_HALT,
                     T.ISO_TRANSFER, T.ISO_TRANSFER_V2)
# Requests and answers of USB transfers, which log_usb false keeps out of the
# events (a busy device would flood them).
USB_TRANSFER_TYPES = frozenset(USB_REQUEST_TYPES + (
    T.CTRL_TRANSFER_ACK, T.BULK_INT_TRANSFER_ACK, T.CLEAR_HALT_ACK, T.UNLINK,
    T.UNLINK_ACK, T.ISO_TRANSFER_ACK, T.ISO_TRANSFER_V2_ACK))


def type_name(t):
    return TYPE_NAMES.get(t, 'TYPE_%d' % t)


# ---------------------------------------------------------------------------
# Message header

_HEADER = struct.Struct('<BIIQQII')
assert _HEADER.size == HEADER_SIZE


class Header:
    __slots__ = ('type', 'timeout', 'tag', 'ctx1', 'ctx2', 'address', 'payload_len')

    def __init__(self, type, timeout, tag, ctx1, ctx2, address, payload_len):
        self.type = type
        self.timeout = timeout
        self.tag = tag
        self.ctx1 = ctx1
        self.ctx2 = ctx2
        self.address = address
        self.payload_len = payload_len

    def as_dict(self):
        return {k: getattr(self, k) for k in self.__slots__}


def parse_header(msg):
    if len(msg) < HEADER_SIZE:
        raise ValueError('message of %d bytes has no full header' % len(msg))
    return Header(*_HEADER.unpack_from(msg, 0))


def pack_message(type, payload=b'', *, timeout=0, tag=0, ctx1=0, ctx2=0,
                 address=0, payload_len=None):
    """Header plus payload.  payload_len overrides the length field only."""
    if payload_len is None:
        payload_len = len(payload)
    return _HEADER.pack(type, timeout, tag, ctx1, ctx2, address,
                        payload_len & 0xffffffff) + bytes(payload)


def answer_header(req, type, payload=b''):
    """An answer carries its request's tag, context fields and device address."""
    h = parse_header(req)
    return pack_message(type, payload, tag=h.tag, ctx1=h.ctx1, ctx2=h.ctx2,
                        address=h.address)


# ---------------------------------------------------------------------------
# LZ4 block format

class Lz4Error(Exception):
    pass


def lz4_compress(data, mode='default'):
    """One raw LZ4 block (no size header) made by the LZ4 library."""
    data = bytes(data)
    if mode in ('hc', 'high_compression'):
        return lz4.block.compress(data, mode='high_compression',
                                  store_size=False)
    if mode == 'default':
        return lz4.block.compress(data, store_size=False)
    raise ValueError('unknown compression mode %r' % mode)


def lz4_literal_block(data):
    """A valid block holding the data as one run of literals."""
    data = bytes(data)
    n = len(data)
    out = bytearray()
    if n < 15:
        out.append(n << 4)
    else:
        out.append(0xf0)
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    out += data
    return bytes(out)


def _lz4_length(src, i, value, what):
    """A length continued by bytes of 255 and ended by one below 255."""
    while True:
        if i >= len(src):
            raise Lz4Error('block ends inside a %s' % what)
        b = src[i]
        i += 1
        value += b
        if b != 255:
            return value, i


def lz4_decompress(src, max_out):
    """Decode one LZ4 block, written from the block format itself.

    Raises Lz4Error for a block that is malformed or would produce more than
    max_out bytes.  Returns what the block holds, which may be shorter than
    max_out."""
    src = bytes(src)
    n = len(src)
    out = bytearray()
    i = 0
    if n == 0:
        raise Lz4Error('empty block')
    while True:
        if i >= n:
            raise Lz4Error('block ends inside a sequence')
        token = src[i]
        i += 1
        lit = token >> 4
        if lit == 15:
            lit, i = _lz4_length(src, i, lit, 'literal length')
        if i + lit > n:
            raise Lz4Error('literals run past the end of the block')
        if len(out) + lit > max_out:
            raise Lz4Error('output larger than %d bytes' % max_out)
        out += src[i:i + lit]
        i += lit
        if i == n:
            return bytes(out)
        if i + 2 > n:
            raise Lz4Error('block ends inside a match offset')
        off = src[i] | (src[i + 1] << 8)
        i += 2
        if off == 0 or off > len(out):
            raise Lz4Error('match offset %d outside the output (%d bytes)'
                           % (off, len(out)))
        ml = token & 15
        if ml == 15:
            ml, i = _lz4_length(src, i, ml, 'match length')
        ml += 4
        if len(out) + ml > max_out:
            raise Lz4Error('output larger than %d bytes' % max_out)
        start = len(out) - off
        if off >= ml:
            out += out[start:start + ml]
        else:
            chunk = bytes(out[start:start + off])
            out += (chunk * (ml // off + 1))[:ml]


# A block whose only match points before the start of the output.
BAD_LZ4_BLOCK = bytes([0x10, 0x41, 0xff, 0xff])


# ---------------------------------------------------------------------------
# Framing

class FrameError(Exception):
    """A frame that breaks the wire rules; kind names the rule."""

    def __init__(self, kind, detail, **info):
        Exception.__init__(self, '%s: %s' % (kind, detail))
        self.kind = kind
        self.detail = detail
        self.info = info


def pack_prefix(compressed_size, uncompressed_size):
    return struct.pack('<II', compressed_size & 0xffffffff,
                       uncompressed_size & 0xffffffff)


def frame(msg, compress='none', limit=DEFAULT_COMPRESSION_LIMIT,
          compressed_size=None, uncompressed_size=None):
    """Prefix plus body for one message.

    compress: 'none' (raw), 'default' or 'hc' (always an LZ4 block), or
    'auto' (a block when the message is longer than limit and the block is
    not longer than the message, else raw).  The two size overrides replace
    the prefix fields only."""
    msg = bytes(msg)
    body = msg
    csize = 0
    if compress == 'auto':
        if len(msg) > limit:
            block = lz4_compress(msg)
            if len(block) <= len(msg):
                body, csize = block, len(block)
    elif compress in ('default', 'hc', 'high_compression'):
        body = lz4_compress(msg, compress)
        csize = len(body)
    elif compress != 'none':
        raise ValueError('unknown compress value %r' % compress)
    if compressed_size is not None:
        csize = compressed_size
    usize = len(msg) if uncompressed_size is None else uncompressed_size
    return pack_prefix(csize, usize) + body


def check_prefix(prefix):
    """(compressedSize, uncompressedSize); FrameError when over the limit."""
    csize, usize = struct.unpack('<II', prefix)
    if csize > MAX_MESSAGE or usize > MAX_MESSAGE:
        raise FrameError('over_limit', 'compressedSize=%u, uncompressedSize=%u'
                         % (csize, usize), compressed_size=csize,
                         uncompressed_size=usize)
    return csize, usize


def decode_body(csize, usize, body):
    """The message that a checked prefix and its body carry.

    Strict: the decompressed size must equal uncompressedSize, and the
    header's payload length must match the message's size."""
    if csize == 0:
        msg = bytes(body)
    else:
        try:
            msg = lz4_decompress(body, usize)
        except Lz4Error as e:
            raise FrameError('bad_lz4', str(e), compressed_size=csize,
                             uncompressed_size=usize)
        if len(msg) != usize:
            raise FrameError('lz4_size', 'block gives %d bytes, prefix says %d'
                             % (len(msg), usize), compressed_size=csize,
                             uncompressed_size=usize, msg=msg)
    if len(msg) < HEADER_SIZE:
        raise FrameError('short_message', '%d bytes' % len(msg), msg=msg)
    plen = struct.unpack_from('<I', msg, 29)[0]
    if plen != len(msg) - HEADER_SIZE:
        raise FrameError('length_mismatch', 'payload length %u, %d payload '
                         'bytes' % (plen, len(msg) - HEADER_SIZE), msg=msg)
    return msg


def unframe(data):
    """Split a byte string into messages; returns (messages, rest)."""
    msgs = []
    pos = 0
    while len(data) - pos >= PREFIX_SIZE:
        csize, usize = check_prefix(data[pos:pos + PREFIX_SIZE])
        n = csize if csize else usize
        if len(data) - pos - PREFIX_SIZE < n:
            break
        body = data[pos + PREFIX_SIZE:pos + PREFIX_SIZE + n]
        msgs.append(decode_body(csize, usize, body))
        pos += PREFIX_SIZE + n
    return msgs, data[pos:]


# ---------------------------------------------------------------------------
# Field helpers

def fixed_text(text, width):
    """Text field: UTF-8, zero-filled; a text of width bytes or more fills the
    whole field and has no terminator."""
    if isinstance(text, (bytes, bytearray)):
        raw = bytes(text)
    else:
        raw = (text or '').encode('utf-8')
    raw = raw[:width]
    return raw + bytes(width - len(raw))


def read_text(buf, off, width=None):
    """Text up to its first zero byte, never beyond the field."""
    end = len(buf) if width is None else min(len(buf), off + width)
    if off >= end:
        return ''
    field = bytes(buf[off:end])
    z = field.find(b'\0')
    if z >= 0:
        field = field[:z]
    return field.decode('utf-8', errors='replace')


def fixed_bytes(value, width):
    """A fixed-width binary field from bytes, hex text or None."""
    if value is None:
        value = b''
    elif isinstance(value, str):
        value = bytes.fromhex(value.replace('-', '').replace(' ', ''))
    value = bytes(value)[:width]
    return value + bytes(width - len(value))


def num(v, default=0):
    """An integer from a JSON value: int, or text such as "0x1a" or "-5"."""
    if v is None:
        return default
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        return int(v, 0)
    raise ValueError('not a number: %r' % (v,))


def cut_message(msg, payload_len):
    """The message with its payload cut or zero-padded to payload_len bytes,
    and the length field set to match."""
    total = HEADER_SIZE + payload_len
    msg = bytearray(msg[:total])
    msg += bytes(total - len(msg))
    struct.pack_into('<I', msg, 29, payload_len)
    return bytes(msg)


def set_length_field(msg, value):
    msg = bytearray(msg)
    struct.pack_into('<I', msg, 29, value & 0xffffffff)
    return bytes(msg)


# ---------------------------------------------------------------------------
# Login, hello, keep-alive

def parse_login(msg):
    """Decoded login fields and a list of rule breaks (empty when good)."""
    problems = []
    f = {'size': len(msg)}
    if len(msg) < HEADER_SIZE:
        return f, ['shorter than the header']
    h = parse_header(msg)
    f.update(h.as_dict())
    if h.type != T.CLIENT_LOGIN:
        problems.append('type %d, not 0' % h.type)
    if len(msg) != LOGIN_SIZE:
        problems.append('size %d, not %d' % (len(msg), LOGIN_SIZE))
    if h.payload_len != LOGIN_SIZE - HEADER_SIZE:
        problems.append('payload length %d, not %d'
                        % (h.payload_len, LOGIN_SIZE - HEADER_SIZE))
    for k in ('timeout', 'tag', 'ctx1', 'ctx2', 'address'):
        if getattr(h, k):
            problems.append('%s is %d, not 0' % (k, getattr(h, k)))
    for key, off in (('client_name', 33), ('host_name', 97)):
        field = bytes(msg[off:off + 64])
        if len(field) < 64:
            problems.append('%s field cut short' % key)
            f[key] = read_text(msg, off, 64)
            continue
        z = field.find(b'\0')
        if z < 0:
            problems.append('%s has no terminator in its 64 bytes' % key)
            z = 64
        elif any(field[z:]):
            problems.append('%s is not zero-filled after its terminator' % key)
        try:
            f[key] = field[:z].decode('utf-8')
        except UnicodeDecodeError:
            problems.append('%s is not UTF-8' % key)
            f[key] = field[:z].decode('utf-8', errors='replace')
        f[key + '_hex'] = field[:z].hex()
    if len(msg) >= LOGIN_SIZE:
        f['version'] = [msg[161], msg[162], msg[163]]
        f['byte164'] = msg[164]
        if msg[164] != 0:
            problems.append('byte 164 is %d, not 0' % msg[164])
    return f, problems


def build_hello(version=8, name='Test Server', serial='QB-PEER-0001',
                uuid=bytes(range(0x10, 0x20)), server_version=(6, 0, 0),
                remote_admin=0, hostname='peerhost', interface='lo',
                farlume_available=0, farlume_enabled=0, farlume_id=None,
                farlume_pin=0, farlume_authorized=0, uasp=0,
                payload_len=HELLO_FULL_PAYLOAD, length_field=None):
    """Hello, cut (or zero-padded) to payload_len; length_field lies."""
    m = bytearray(HEADER_SIZE + HELLO_FULL_PAYLOAD)
    m[0] = T.SERVER_HELLO
    m[33] = version & 0xff
    m[34:162] = fixed_text(name, 128)
    m[162:199] = fixed_text(serial, 37)
    m[201:217] = fixed_bytes(uuid, 16)
    m[217], m[218], m[219] = [v & 0xff for v in server_version]
    m[220] = remote_admin & 0xff
    m[221:477] = fixed_text(hostname, 256)
    m[477:733] = fixed_text(interface, 256)
    m[733] = farlume_available & 0xff
    m[734] = farlume_enabled & 0xff
    m[735:751] = fixed_bytes(farlume_id, 16)
    m[751:755] = fixed_bytes(farlume_pin, 4) if isinstance(farlume_pin, (str, bytes)) \
        else struct.pack('<I', farlume_pin & 0xffffffff)
    m[755] = farlume_authorized & 0xff
    m[756] = uasp & 0xff
    msg = cut_message(m, payload_len)
    if length_field is not None:
        msg = set_length_field(msg, length_field)
    return msg


HELLO_ARGS = ('version', 'name', 'serial', 'uuid', 'server_version',
              'remote_admin', 'hostname', 'interface', 'farlume_available',
              'farlume_enabled', 'farlume_id', 'farlume_pin',
              'farlume_authorized', 'uasp', 'payload_len', 'length_field')


def build_server_ping_ack_time(msg):
    """The u32 time of a client's answer to a server ping, or None."""
    if len(msg) < HEADER_SIZE + 4:
        return None
    return struct.unpack_from('<I', msg, 33)[0]


# ---------------------------------------------------------------------------
# USB descriptors

def device_descriptor(vid, pid, bcd_usb=0x0200, dev_class=0, dev_subclass=0,
                      dev_protocol=0, max_packet0=64, bcd_device=0x0100,
                      i_manufacturer=1, i_product=2, i_serial=3,
                      num_configurations=1):
    return struct.pack('<BBHBBBBHHHBBBB', 18, 1, bcd_usb, dev_class,
                       dev_subclass, dev_protocol, max_packet0, vid, pid,
                       bcd_device, i_manufacturer, i_product, i_serial,
                       num_configurations)


def interface_descriptor(number, alt, num_endpoints, cls, subclass, protocol,
                         i_interface=0):
    return bytes([9, 4, number, alt, num_endpoints, cls, subclass, protocol,
                  i_interface])


def endpoint_descriptor(address, attributes, max_packet, interval=0):
    return struct.pack('<BBBBHB', 7, 5, address, attributes, max_packet,
                       interval)


def ss_companion_descriptor(max_burst=0, attributes=0, bytes_per_interval=0):
    return struct.pack('<BBBBH', 6, 0x30, max_burst, attributes,
                       bytes_per_interval)


def config_descriptor(value, body, num_interfaces, attributes=0x80,
                      max_power=50, i_configuration=0):
    return struct.pack('<BBHBBBBB', 9, 2, 9 + len(body), num_interfaces,
                       value, i_configuration, attributes, max_power) + body


def string_descriptor(text):
    raw = text.encode('utf-16-le')[:252]
    return bytes([2 + len(raw), 3]) + raw


LANGID_DESCRIPTOR = bytes([4, 3, 0x09, 0x04])


def _ep(address, attributes, max_packet, interval=0):
    return {'address': address, 'attributes': attributes,
            'max_packet': max_packet, 'interval': interval}


def _iface(number, alt, cls, subclass, protocol, endpoints, extra_hex=''):
    return {'number': number, 'alt': alt, 'class': cls, 'subclass': subclass,
            'protocol': protocol, 'endpoints': endpoints,
            'extra_hex': extra_hex}


def preset_layout(name, speed=2):
    """Configuration layouts by name:

    bulk  - bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83
    iso   - interrupt IN 0x83; alt 1 of interface 1 with iso IN 0x84, OUT 0x05
    all   - (default) configuration 1 = bulk + iso above; configuration 2 with
            0x81 as interrupt and 0x82 as iso IN, for configuration switches
    uasp  - mass storage: alt 0 bulk-only (8/6/0x50), alt 1 UAS (8/6/0x62)
    """
    big = 1024 if speed >= 3 else 512
    bulk_if = _iface(0, 0, 0xff, 0, 0, [_ep(0x81, 2, big), _ep(0x02, 2, big),
                                        _ep(0x83, 3, 64, 4)])
    iso_if = [_iface(1, 0, 0xff, 0, 0, []),
              _iface(1, 1, 0xff, 0, 0, [_ep(0x84, 5, 192, 1),
                                        _ep(0x05, 9, 192, 1)])]
    if name == 'bulk':
        return [{'value': 1, 'interfaces': [bulk_if]}]
    if name == 'iso':
        intr = _iface(0, 0, 0xff, 0, 0, [_ep(0x83, 3, 64, 4)])
        return [{'value': 1, 'interfaces': [intr] + iso_if}]
    if name == 'all':
        return [{'value': 1, 'interfaces': [bulk_if] + iso_if},
                {'value': 2, 'interfaces': [
                    _iface(0, 0, 0xff, 0, 0, [_ep(0x81, 3, 64, 1),
                                              _ep(0x82, 1, 192, 1)])]}]
    if name == 'uasp':
        pipe = lambda n: '0424%02x00' % n   # pipe-usage class descriptor
        uas = _iface(0, 1, 8, 6, 0x62, [
            dict(_ep(0x81, 2, big), extra_hex=pipe(3)),
            dict(_ep(0x02, 2, big), extra_hex=pipe(4)),
            dict(_ep(0x83, 2, big), extra_hex=pipe(2)),
            dict(_ep(0x04, 2, big), extra_hex=pipe(1))])
        bot = _iface(0, 0, 8, 6, 0x50, [_ep(0x81, 2, big), _ep(0x02, 2, big)])
        return [{'value': 1, 'interfaces': [bot, uas]}]
    raise ValueError('unknown descriptor preset %r' % name)


class DescriptorSet:
    """Device descriptor, configuration descriptors and strings of a device."""

    def __init__(self, vid, pid, layout='all', speed=2, vendor='', product='',
                 serial='', device=None):
        if isinstance(layout, str):
            layout = preset_layout(layout, speed)
        dev = dict(device or {})
        ss = speed >= 3
        self.configs_layout = layout
        self.configs = []
        for c in layout:
            body = bytearray()
            numbers = set()
            for itf in c.get('interfaces', []):
                eps = itf.get('endpoints', [])
                numbers.add(num(itf.get('number')))
                body += interface_descriptor(
                    num(itf.get('number')), num(itf.get('alt')), len(eps),
                    num(itf.get('class')), num(itf.get('subclass')),
                    num(itf.get('protocol')))
                body += bytes.fromhex(itf.get('extra_hex', ''))
                for ep in eps:
                    attrs = num(ep.get('attributes'))
                    body += endpoint_descriptor(num(ep.get('address')), attrs,
                                                num(ep.get('max_packet'), 64),
                                                num(ep.get('interval')))
                    if ss:
                        body += ss_companion_descriptor()
                    body += bytes.fromhex(ep.get('extra_hex', ''))
            self.configs.append(config_descriptor(
                num(c.get('value'), 1), bytes(body),
                num(c.get('num_interfaces'), len(numbers)),
                num(c.get('attributes'), 0x80), num(c.get('max_power'), 50)))
        self.device = device_descriptor(
            vid, pid, bcd_usb=num(dev.get('bcd_usb'), 0x0300 if ss else 0x0200),
            dev_class=num(dev.get('class')),
            dev_subclass=num(dev.get('subclass')),
            dev_protocol=num(dev.get('protocol')),
            max_packet0=num(dev.get('max_packet0'), 9 if ss else 64),
            bcd_device=num(dev.get('bcd_device'), 0x0100),
            num_configurations=num(dev.get('num_configurations'),
                                   len(self.configs)))
        self.speed = speed
        self.strings = {1: vendor, 2: product, 3: serial}
        if len(self.block_content()) > DESCRIPTOR_BLOCK_SIZE:
            raise ValueError('descriptors do not fit the 65553-byte block')

    def block_content(self):
        return self.device + b''.join(self.configs)

    def block(self):
        raw = self.block_content()
        return raw + bytes(DESCRIPTOR_BLOCK_SIZE - len(raw))

    def first_interface(self):
        """(interfaces in configuration 1, class, subclass, protocol)."""
        if not self.configs:
            return 0, 0, 0, 0
        c = self.configs[0]
        first = c[9:18] if len(c) >= 18 else bytes(9)
        return c[4], first[5], first[6], first[7]

    def endpoint_kinds(self, config_value):
        """endpoint address -> bmAttributes & 3 within that configuration."""
        kinds = {}
        for c in self.configs:
            if c[5] != config_value:
                continue
            p = 9
            while p + 1 < len(c) and c[p] >= 2:
                if c[p + 1] == 5 and p + 3 < len(c):
                    kinds[c[p + 2]] = c[p + 3] & 3
                p += c[p]
        return kinds

    def bos(self):
        usb2ext = bytes([7, 0x10, 2, 2, 0, 0, 0])
        caps = [usb2ext]
        if self.speed >= 3:
            caps.append(bytes([10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07]))
        body = b''.join(caps)
        return struct.pack('<BBHB', 5, 0x0f, 5 + len(body), len(caps)) + body

    def get_descriptor(self, dtype, index, langid=0):
        """Descriptor bytes for GET_DESCRIPTOR, or None to stall."""
        if dtype == 1:
            return self.device
        if dtype == 2:
            return self.configs[index] if index < len(self.configs) else None
        if dtype == 3:
            if index == 0:
                return LANGID_DESCRIPTOR
            text = self.strings.get(index)
            return None if not text else string_descriptor(text)
        if dtype == 6 and self.speed == 2:
            d = self.device
            return bytes([10, 6]) + d[2:8] + bytes([d[17], 0])
        if dtype == 0x0f and struct.unpack_from('<H', self.device, 2)[0] >= 0x0210:
            return self.bos()
        return None


# ---------------------------------------------------------------------------
# Server messages

def build_device_event(d, payload_len=DEVICE_EVENT_FULL_PAYLOAD):
    """Device event from a dict of fields (see Device.event_fields)."""
    m = bytearray(HEADER_SIZE + DEVICE_EVENT_FULL_PAYLOAD)
    m[0] = T.DEVICE_EVENT
    struct.pack_into('<I', m, 25, num(d.get('header_address'),
                                      num(d.get('address'))))
    struct.pack_into('<HH', m, 33, num(d.get('vid')), num(d.get('pid')))
    m[37:101] = fixed_text(d.get('vendor'), 64)
    m[101:165] = fixed_text(d.get('product'), 64)
    struct.pack_into('<I', m, 165, num(d.get('address')))
    m[169] = num(d.get('state')) & 0xff
    m[170:186] = fixed_bytes(d.get('bound_uuid'), 16)
    m[186:190] = fixed_bytes(_ip4(d.get('bound_ip')), 4)
    m[190:254] = fixed_text(d.get('nickname'), 64)
    m[254] = num(d.get('num_configurations')) & 0xff
    m[255] = num(d.get('num_interfaces')) & 0xff
    m[256] = num(d.get('interface_class')) & 0xff
    m[257] = num(d.get('interface_subclass')) & 0xff
    m[258] = num(d.get('interface_protocol')) & 0xff
    m[259:323] = fixed_text(d.get('client_id'), 64)
    m[323:339] = fixed_bytes(_ip6(d.get('bound_ip6')), 16)
    m[339:467] = fixed_text(d.get('serial'), 128)
    m[467:531] = fixed_text(d.get('client_hostname'), 64)
    m[531] = num(d.get('hide_client_info')) & 0xff
    m[532] = num(d.get('parent_hub_port')) & 0xff
    struct.pack_into('<I', m, 533, num(d.get('parent_hub_address')))
    m[537:553] = fixed_bytes(d.get('parent_hub_container_id'), 16)
    m[553] = num(d.get('parent_hub_container_id_prefix')) & 0xff
    m[554:570] = fixed_bytes(d.get('container_id'), 16)
    m[570] = num(d.get('container_id_prefix')) & 0xff
    m[571] = num(d.get('num_ports')) & 0xff
    m[572:604] = fixed_text(d.get('bound_time'), 32)
    return cut_message(m, payload_len)


def _ip4(v):
    if v is None or isinstance(v, (bytes, bytearray)):
        return v
    return ipaddress.IPv4Address(v).packed


def _ip6(v):
    if v is None or isinstance(v, (bytes, bytearray)):
        return v
    return ipaddress.IPv6Address(v).packed


def build_bind_ack(address, result, speed=2, block=None, name='',
                   payload_len=None):
    """Bind acknowledgement.  With a block the message carries the speed, the
    65553-byte descriptor block and the name; without one only the result."""
    if block is None:
        msg = pack_message(T.BIND_ACK, struct.pack('<i', result),
                           address=address)
    else:
        if len(block) != DESCRIPTOR_BLOCK_SIZE:
            raise ValueError('descriptor block must be %d bytes'
                             % DESCRIPTOR_BLOCK_SIZE)
        payload = (struct.pack('<iB', result, speed & 0xff) + bytes(block) +
                   (name or '').encode('utf-8') + b'\0')
        msg = pack_message(T.BIND_ACK, payload, address=address)
    if payload_len is not None:
        msg = cut_message(msg, payload_len)
    return msg


def build_unbind_ack(address, result):
    return pack_message(T.UNBIND_ACK, struct.pack('<i', result),
                        address=address)


def build_config_changed(name='', serial='', farlume_available=0,
                         farlume_enabled=0, farlume_id=None, farlume_pin=0,
                         farlume_authorized=0,
                         payload_len=CONFIG_CHANGED_FULL_PAYLOAD):
    m = bytearray(HEADER_SIZE + CONFIG_CHANGED_FULL_PAYLOAD)
    m[0] = T.SERVER_CONFIG_CHANGED
    m[33:161] = fixed_text(name, 128)
    m[161:198] = fixed_text(serial, 37)
    m[202] = farlume_available & 0xff
    m[203] = farlume_enabled & 0xff
    m[204:220] = fixed_bytes(farlume_id, 16)
    struct.pack_into('<I', m, 220, farlume_pin & 0xffffffff)
    m[224] = farlume_authorized & 0xff
    return cut_message(m, payload_len)


def _zt(text):
    if isinstance(text, (bytes, bytearray)):
        return bytes(text) + b'\0'
    return (text or '').encode('utf-8') + b'\0'


def build_server_message(key):
    return pack_message(T.SERVER_MESSAGE, _zt(key))


def build_plain_message(text):
    return pack_message(T.SERVER_PLAIN_MESSAGE, bytes(32) + _zt(text))


def build_status_ack(type, address, value, fmt='<i'):
    return pack_message(type, struct.pack(fmt, value), address=address)


def build_text_ack(type, text):
    return pack_message(type, _zt(text))


def build_gadgets_ack(address, records):
    payload = struct.pack('<I', len(records)) + b''.join(
        fixed_bytes(r, 130) for r in records)
    return pack_message(T.AVAILABLE_GADGETS_ACK, payload, address=address)


# USB transfer answers -------------------------------------------------------

def build_ctrl_ack(req, status, data=b'', actual=None):
    """Type 14: the request's setup packet, status, actual length, IN data.
    actual defaults to the data's length (give it for an OUT transfer)."""
    setup = bytes(req[41:49]).ljust(8, b'\0')
    if actual is None:
        actual = len(data)
    payload = setup + struct.pack('<ii', status, actual) + bytes(data)
    return answer_header(req, T.CTRL_TRANSFER_ACK, payload)


def build_bulk_ack(req, value, data=b''):
    """value: actual length (0 or more) or a negative status."""
    return answer_header(req, T.BULK_INT_TRANSFER_ACK,
                         struct.pack('<i', value) + bytes(data))


def build_clear_halt_ack(req, status=0):
    return answer_header(req, T.CLEAR_HALT_ACK, struct.pack('<i', status))


def build_unlink_ack(req):
    return answer_header(req, T.UNLINK_ACK)


def build_iso_ack(req, packets, status=0, error_count=0, start_frame=0,
                  with_data=True):
    """Type 37: packets is a list of (length, actual, status, data); packet i's
    data starts at the sum of the lengths of the packets before it."""
    recs = b''.join(struct.pack('<IIi', ln, act, st)
                    for ln, act, st, _ in packets)
    area = bytearray()
    if with_data:
        for ln, act, st, data in packets:
            slot = bytes(data[:act]).ljust(ln, b'\0')[:ln]
            area += slot
    payload = struct.pack('<iii', status, error_count, start_frame) + recs + area
    return answer_header(req, T.ISO_TRANSFER_ACK, payload)


def build_iso_v2_ack(req, packets, status=None, error_count=0, start_frame=0):
    """Type 76: the data of all packets packed, each its actual length long.
    status None means success (the value at 33 is then the packed length)."""
    recs = b''.join(struct.pack('<IIi', ln, act, st)
                    for ln, act, st, _ in packets)
    packed = b''
    if status is None or status >= 0:
        packed = b''.join(bytes(data[:act]).ljust(act, b'\0')
                          for ln, act, st, data in packets)
        first = len(packed)
    else:
        first = status
    payload = struct.pack('<iii', first, error_count, start_frame) + recs + packed
    return answer_header(req, T.ISO_TRANSFER_V2_ACK, payload)


# ---------------------------------------------------------------------------
# Client requests: decoding

def parse_setup(setup):
    bm, br, wv, wi, wl = struct.unpack('<BBHHH', bytes(setup).ljust(8, b'\0')[:8])
    return {'bmRequestType': bm, 'bRequest': br, 'wValue': wv, 'wIndex': wi,
            'wLength': wl}


def parse_request(msg):
    """Decoded fields of a message from the client, with 'problems' listing
    any breach of its layout."""
    h = parse_header(msg)
    p = bytes(msg[HEADER_SIZE:])
    f = {}
    probs = []

    def need(n):
        if len(p) < n:
            probs.append('payload of %d bytes, layout needs %d' % (len(p), n))
            return False
        return True

    def exact(n):
        if len(p) != n:
            probs.append('payload of %d bytes, layout has %d' % (len(p), n))

    def zt_text():
        if not p or p[-1] != 0:
            probs.append('text not zero-terminated at the end of the payload')
            raw = p
        else:
            raw = p[:-1]
        if b'\0' in raw:
            probs.append('zero byte inside the text')
        f['text'] = raw.decode('utf-8', errors='replace')
        f['text_hex'] = raw.hex()

    t = h.type
    if t in (T.CLIENT_READY, T.PING, T.START_SERVER_ADMIN,
             T.LIST_REVERSE_CLIENTS, T.QUERY_TEXT, T.USE_DEVICE,
             T.STOP_USING_DEVICE, T.DEVICE_TIME_QUERY, T.CLAIM_PORT,
             T.RELEASE_PORT, T.DEVICE_VALUE_QUERY, T.AUTOPROBE_OFF,
             T.AUTOPROBE_ON, T.AVAILABLE_GADGETS_QUERY):
        exact(0)
    elif t == T.SERVER_PING_ACK:
        exact(4)
        if need(4):
            f['time'] = struct.unpack_from('<I', p, 0)[0]
            f['time_delta'] = f['time'] - (int(time.time()) & 0xffffffff)
    elif t == T.RENAME_SERVER:
        f['name'] = p.decode('utf-8', errors='replace')
        f['name_hex'] = p.hex()
    elif t == T.SET_DEVICE_NICKNAME:
        exact(200)
        if need(200):
            f['vid'], f['pid'], f['device'] = struct.unpack_from('<HHI', p, 0)
            f['nickname'] = read_text(p, 8, 64)
            f['serial'] = read_text(p, 72, 128)
    elif t == T.SET_DEBUG_LEVEL:
        exact(33)
        if need(33):
            f['on'] = p[0]
            f['marker'] = read_text(p, 1, 32)
    elif t in (T.DEVICE_COMMAND, T.ADD_REVERSE_CLIENT, T.REMOVE_REVERSE_CLIENT,
               T.CLIENT_TEXT, T.LIST_REVERSE_CLIENTS_ACK):
        zt_text()
    elif t == T.PORT_POWER_CONTROL:
        exact(4)
        if need(4):
            f['on'] = struct.unpack_from('<I', p, 0)[0]
    elif t in (T.REMOTE_EXEC, T.ENCRYPTED_REQUEST):
        f['data_hex'] = p.hex()
    elif t == T.IGNORE_DEVICE:
        exact(133)
        if need(133):
            f['vid'], f['pid'], f['qualify_by_serial'] = \
                struct.unpack_from('<HHB', p, 0)
            f['serial'] = read_text(p, 5, 128)
    elif t == T.USE_DEVICE_WITH_PASSWORD:
        if need(32):
            digest = p[:32]
            f['digest'] = digest.decode('ascii', errors='replace')
            if any(c not in b'0123456789abcdef' for c in digest):
                probs.append('digest is not 32 lowercase hexadecimal digits')
            f['prefix'] = p[32:].decode('utf-8', errors='replace')
    elif t == T.TOGGLE_FARLUME:
        exact(1)
        if need(1):
            f['on'] = p[0]
    elif t == T.SEND_TO_GADGET:
        exact(2)
        if need(2):
            f['target'] = struct.unpack_from('<H', p, 0)[0]
    elif t == T.CTRL_TRANSFER:
        if need(16):
            f['endpoint'], f['flags'] = struct.unpack_from('<II', p, 0)
            f['setup_hex'] = p[8:16].hex()
            f.update(parse_setup(p[8:16]))
            f['out_len'] = len(p) - 16
    elif t == T.BULK_INT_TRANSFER:
        if need(13):
            f['endpoint'], f['flags'], f['kind'], f['length'] = \
                struct.unpack_from('<IBIi', p, 0)
            f['out_len'] = len(p) - 13
    elif t == T.CLEAR_HALT:
        exact(4)
        if need(4):
            f['endpoint'] = struct.unpack_from('<I', p, 0)[0]
    elif t == T.UNLINK:
        exact(4)
        if need(4):
            f['endpoint'] = struct.unpack_from('<I', p, 0)[0]
    elif t in (T.ISO_TRANSFER, T.ISO_TRANSFER_V2):
        if need(17):
            (f['endpoint'], f['flags'], f['length'], f['start_frame'],
             n) = struct.unpack_from('<IBIII', p, 0)
            f['packets'] = n
            if n > (len(p) - 17) // 12:
                probs.append('%d packets do not fit the payload' % n)
            else:
                lens = []
                for i in range(n):
                    ln, z1, z2 = struct.unpack_from('<III', p, 17 + 12 * i)
                    lens.append(ln)
                    if z1 or z2:
                        probs.append('packet %d record has non-zero fields' % i)
                f['packet_lengths'] = lens
                f['out_len'] = len(p) - 17 - 12 * n
    if probs:
        f['problems'] = probs
    return f


# ---------------------------------------------------------------------------
# Device model

def pattern_bytes(n, pattern='counter', start=0):
    """n bytes: 'counter' gives (start + i) % 256; otherwise the hex text is
    repeated."""
    if n <= 0:
        return b''
    if pattern == 'counter':
        one = bytes((start + i) & 0xff for i in range(256))
        return (one * (n // 256 + 1))[:n]
    unit = bytes.fromhex(pattern) or b'\0'
    return (unit * (n // len(unit) + 1))[:n]


class Device:
    """One shared USB device of the stand-in server.

    Fixture keys (all optional but address): address, vid, pid, vendor,
    product, serial, nickname, name, speed (0 low .. 3 SuperSpeed),
    descriptors (preset name or a layout list, see preset_layout),
    device (device-descriptor overrides), state (1), password, prefix,
    bind_result (1), unbind_result (0), event_payload_len (571),
    bulk_in_len (None = as asked), pattern ('counter' or hex), echo (true),
    iso_actual (list of actual lengths, cycled), ctrl (list of
    {bmRequestType, bRequest, wValue?, wIndex?, status?, data_hex?}),
    and any device-event field (client_id, num_ports, container_id, ...).
    """

    EVENT_KEYS = ('vid', 'pid', 'vendor', 'product', 'address', 'nickname',
                  'serial', 'client_id', 'bound_ip', 'bound_ip6',
                  'bound_uuid', 'client_hostname', 'hide_client_info',
                  'parent_hub_port', 'parent_hub_address',
                  'parent_hub_container_id', 'parent_hub_container_id_prefix',
                  'container_id', 'container_id_prefix', 'num_ports',
                  'bound_time', 'num_configurations', 'num_interfaces',
                  'interface_class', 'interface_subclass',
                  'interface_protocol', 'header_address')

    def __init__(self, spec):
        self.spec = dict(spec)
        s = self.spec
        self.address = num(s.get('address'))
        self.vid = num(s.get('vid'), 0x1d6b)
        self.pid = num(s.get('pid'), 0x0104)
        self.vendor = s.get('vendor', 'Peer Vendor')
        self.product = s.get('product', 'Peer Device %d' % self.address)
        self.serial = s.get('serial', 'SN%04d' % self.address)
        self.name = s.get('name', self.product)
        self.speed = num(s.get('speed'), 2)
        self.descriptors = DescriptorSet(
            self.vid, self.pid, s.get('descriptors', 'all'), self.speed,
            self.vendor, self.product, self.serial, s.get('device'))
        self.state = num(s.get('state'), 1)
        self.bound_conn = None
        self.configuration = 1
        self.echo = bytearray()  # bulk OUT data not yet read back
        self.iso_count = 0
        self.fail = {}          # message type -> [status, remaining count]
        self.lock = threading.Lock()

    def event_fields(self, conn=None):
        s = self.spec
        n_if, cls, sub, proto = self.descriptors.first_interface()
        f = {'vid': self.vid, 'pid': self.pid, 'vendor': self.vendor,
             'product': self.product, 'address': self.address,
             'serial': self.serial, 'nickname': s.get('nickname', ''),
             'state': self.state,
             'num_configurations': len(self.descriptors.configs),
             'num_interfaces': n_if, 'interface_class': cls,
             'interface_subclass': sub, 'interface_protocol': proto}
        b = self.bound_conn
        if b is not None and self.state & 2:
            f.update({'bound_uuid': b.uuid, 'bound_ip': '127.0.0.1',
                      'client_id': (b.login or {}).get('client_name', ''),
                      'client_hostname': (b.login or {}).get('host_name', ''),
                      'bound_time': time.strftime('%Y-%m-%d %H:%M:%S')})
        for k in self.EVENT_KEYS:
            if k in s:
                f[k] = s[k]
        return f

    def event(self, conn=None, payload_len=None, **over):
        f = self.event_fields(conn)
        f.update(over)
        if payload_len is None:
            payload_len = num(self.spec.get('event_payload_len'),
                              DEVICE_EVENT_FULL_PAYLOAD)
        return build_device_event(f, payload_len)

    def bind_ack(self, result):
        if result != 1:
            return build_bind_ack(self.address, result)
        return build_bind_ack(self.address, 1, self.speed,
                              self.descriptors.block(), self.name)

    def take_fail(self, mtype):
        with self.lock:
            f = self.fail.get(mtype)
            if not f:
                return None
            f[1] -= 1
            if f[1] <= 0:
                del self.fail[mtype]
            return f[0]

    # USB answers ----------------------------------------------------------

    def answer_usb(self, conn, req):
        """The answer to a USB request (types 13, 18, 26, 36, 77), or None
        when the device sends it on conn itself later."""
        t = req[0]
        if t == T.CTRL_TRANSFER:
            return self.answer_ctrl(req)
        if t == T.BULK_INT_TRANSFER:
            return self.answer_bulk(req)
        if t == T.CLEAR_HALT:
            return build_clear_halt_ack(req, self.take_fail(T.CLEAR_HALT) or 0)
        return self.answer_iso(req, t == T.ISO_TRANSFER_V2)

    def unlink(self, conn, tag):
        """The client cancels its request with this tag."""

    def answer_ctrl(self, req):
        p = req[HEADER_SIZE:]
        if len(p) < 16:
            return build_ctrl_ack(req, -71)
        setup = parse_setup(p[8:16])
        out = bytes(p[16:])
        st = self.take_fail(T.CTRL_TRANSFER)
        if st is not None:
            return build_ctrl_ack(req, st)
        bm, br, wv, wl = (setup['bmRequestType'], setup['bRequest'],
                          setup['wValue'], setup['wLength'])
        for rule in self.spec.get('ctrl', []):
            if (num(rule.get('bmRequestType')) == bm and
                    num(rule.get('bRequest')) == br and
                    num(rule.get('wValue'), wv) == wv and
                    num(rule.get('wIndex'), setup['wIndex']) == setup['wIndex']):
                st = num(rule.get('status'))
                data = bytes.fromhex(rule.get('data_hex', ''))[:wl]
                return build_ctrl_ack(req, st, data if bm & 0x80 else b'')
        if bm & 0x80 == 0:      # host to device
            if bm == 0 and br == 9:
                self.configuration = wv & 0xff
            return build_ctrl_ack(req, 0, actual=len(out))
        if bm == 0x80 and br == 6:
            d = self.descriptors.get_descriptor(wv >> 8, wv & 0xff,
                                                setup['wIndex'])
            if d is None:
                return build_ctrl_ack(req, -32)
            return build_ctrl_ack(req, 0, d[:wl])
        if bm == 0x80 and br == 0:
            return build_ctrl_ack(req, 0, b'\0\0'[:wl])
        if bm == 0x80 and br == 8:
            return build_ctrl_ack(req, 0, bytes([self.configuration])[:wl])
        if bm == 0x81 and br == 10:
            return build_ctrl_ack(req, 0, b'\0'[:wl])
        return build_ctrl_ack(req, 0, pattern_bytes(
            wl, self.spec.get('pattern', 'counter')))

    def answer_bulk(self, req):
        p = req[HEADER_SIZE:]
        if len(p) < 13:
            return build_bulk_ack(req, -71)
        ep, flags, kind, length = struct.unpack_from('<IBIi', p, 0)
        st = self.take_fail(T.BULK_INT_TRANSFER)
        if st is not None:
            return build_bulk_ack(req, st)
        out = bytes(p[13:])
        echo = self.spec.get('echo', True) and kind == 3
        if not ep & 0x80:
            if echo:
                with self.lock:
                    self.echo.extend(out)
            return build_bulk_ack(req, len(out))
        want = max(length, 0)
        with self.lock:
            if echo and self.echo:
                data = bytes(self.echo[:want])
                del self.echo[:want]
                return build_bulk_ack(req, len(data), data)
        n = self.spec.get('bulk_in_len')
        n = want if n is None else min(want, num(n))
        return build_bulk_ack(req, n, pattern_bytes(
            n, self.spec.get('pattern', 'counter')))

    def answer_iso(self, req, v2):
        f = parse_request(req)
        lens = f.get('packet_lengths')
        if lens is None:
            lens = []
        st = self.take_fail(T.ISO_TRANSFER)
        ep = f.get('endpoint', 0)
        acts = self.spec.get('iso_actual')
        packets = []
        pos = 0
        for i, ln in enumerate(lens):
            if not ep & 0x80:
                act = ln
            elif acts:
                act = min(ln, num(acts[(self.iso_count + i) % len(acts)]))
            else:
                act = ln
            data = pattern_bytes(act, self.spec.get('pattern', 'counter'), pos)
            pos += act
            packets.append((ln, act, 0, data if ep & 0x80 else b''))
        self.iso_count += len(lens)
        if v2:
            if not ep & 0x80:
                packets = [(ln, act, s, b'') for ln, act, s, _ in packets]
                recs = b''.join(struct.pack('<IIi', ln, act, s)
                                for ln, act, s, _ in packets)
                first = st if st is not None else 0
                return answer_header(req, T.ISO_TRANSFER_V2_ACK,
                                     struct.pack('<iii', first, 0, 0) + recs)
            return build_iso_v2_ack(req, packets, st)
        return build_iso_ack(req, packets, st if st is not None else 0)


def load_devices(spec):
    """Devices from a fixture: a list, or {"devices": [...]}, or a path."""
    if isinstance(spec, str):
        with open(spec, encoding='utf-8') as fh:
            spec = json.load(fh)
    if isinstance(spec, dict):
        spec = spec.get('devices', [])
    return [Device(d) for d in spec]


# ---------------------------------------------------------------------------
# The server

DEFAULT_SETTINGS = {
    'auto_hello': False,        # send the hello as soon as the login arrives
    'answer_pings': False,      # answer each ping with a ping ack
    'auto_answer': False,       # answer requests and USB transfers
    'silent': False,            # send nothing on our own at all
    'devices_on': 'ready',      # send the device list on: ready|hello|never
    'compress': 'auto',         # none|auto|default|hc for everything sent
    'compression_limit': DEFAULT_COMPRESSION_LIMIT,
    'server_ping_interval': 0,  # seconds between our own pings, 0 = none
    'strict': False,            # close the link on a frame error
    'hex_limit': 1 << 20,       # payload bytes shown in a msg event
    'hello': {},                # build_hello arguments
    'usb_hold': False,          # keep USB answers until usb_release
    'unlink_late': False,       # still answer a request after its unlink
    'log_usb': True,            # msg and sent events for USB transfers
    'query_text': 'peer text',
    'device_value': 0,
    'admin_hex': '00',
    'gadgets': [],
    'login_version': [6, 0, 2], # expected version bytes of the login
}


def _check_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None)
    except socket.gaierror as e:
        raise ValueError('cannot resolve %s: %s' % (host, e))
    for info in infos:
        if not ipaddress.ip_address(info[4][0].split('%')[0]).is_loopback:
            raise ValueError('%s is not a loopback address' % host)


class _Stop(Exception):
    pass


class PeerConnection:
    """One client link: a reader thread, a writer thread and the record."""

    def __init__(self, peer, sock, cid, origin):
        self.peer = peer
        self.sock = sock
        self.id = cid
        self.origin = origin
        self.settings = json.loads(json.dumps(peer.settings))
        self.received = []              # (header dict, message bytes)
        self.login = None
        self.login_raw = None
        self.hello_sent = False
        self.uuid = bytes(range(0x10, 0x20))
        self.closed = threading.Event()
        self.closing = False
        self.stall = threading.Event()
        self.stall.set()                # set = reading allowed
        self.held = []                  # USB answers kept back
        self.held_lock = threading.Lock()
        self.unlinked = set()
        self.reverse_clients = []
        self._sendq = queue.Queue()
        self._closed_once = threading.Lock()
        self._reported = False
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.writer = threading.Thread(target=self._write_loop, daemon=True)
        self.pinger = None

    def start(self):
        self.writer.start()
        self.reader.start()
        iv = self.settings.get('server_ping_interval') or 0
        if iv > 0:
            self.pinger = threading.Thread(target=self._ping_loop, args=(iv,),
                                           daemon=True)
            self.pinger.start()

    def emit(self, event, **kw):
        self.peer.emit(dict(event=event, conn=self.id, **kw))

    # sending --------------------------------------------------------------

    def send(self, msg, compress=None, compressed_size=None,
             uncompressed_size=None, auto=False):
        """Queue one framed message.  auto marks automatic answers, which a
        silent link drops."""
        if auto and self.settings.get('silent'):
            return
        c = compress or self.settings.get('compress', 'auto')
        data = frame(msg, c, self.settings.get('compression_limit',
                                               DEFAULT_COMPRESSION_LIMIT),
                     compressed_size, uncompressed_size)
        info = {'size': len(msg)}
        if len(msg) >= HEADER_SIZE:
            h = parse_header(msg)
            info.update(type=h.type, name=type_name(h.type), tag=h.tag,
                        address=h.address, payload_len=h.payload_len)
        else:
            info.update(type=msg[0] if msg else None)
        info['compressed_size'] = struct.unpack_from('<I', data, 0)[0]
        self._sendq.put(('data', data, info))

    def send_raw(self, data, what='raw'):
        self._sendq.put(('data', bytes(data), {'raw': what, 'size': len(data)}))

    def flood(self, msg, count):
        """count copies of one message, sent as fast as the client takes
        them (in blocks, without an event per message); 'flood_done' says
        how many went out."""
        self._sendq.put(('flood', frame(msg, 'none'), {'count': count}))

    def close(self, how='close'):
        """close (FIN), reset (RST), or shutdown (FIN, keep reading); queued
        after what is already waiting to be sent."""
        self._sendq.put((how, None, None))

    def _write_loop(self):
        while True:
            kind, data, info = self._sendq.get()
            try:
                if kind == 'data':
                    self.sock.sendall(data)
                    if self.settings.get('log_usb', True) or \
                            info.get('type') not in USB_TRANSFER_TYPES:
                        self.emit('sent', **info)
                elif kind == 'flood':
                    count, per_block = info['count'], 4096
                    block, sent = data * per_block, 0
                    while sent < count:
                        n = min(per_block, count - sent)
                        self.sock.sendall(block if n == per_block else data * n)
                        sent += n
                    self.emit('flood_done', count=sent)
                elif kind == 'shutdown':
                    self.sock.shutdown(socket.SHUT_WR)
                    self.emit('shutdown')
                elif kind in ('close', 'reset'):
                    self.closing = True
                    if kind == 'reset':
                        # SHUT_RD sends nothing but wakes our reader; the
                        # close with a zero linger then sends the RST.
                        try:
                            self.sock.shutdown(socket.SHUT_RD)
                        except OSError:
                            pass
                        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                             struct.pack('ii', 1, 0))
                    else:
                        try:
                            self.sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    self.sock.close()
                    self._report_closed('local_' + kind)
                    return
                elif kind == 'stop':
                    return
            except OSError as e:
                if not self.closing:
                    self.emit('send_error', error=str(e), errno=e.errno)
                self._abort()
                return

    def _abort(self):
        self.closing = True
        try:
            self.sock.close()
        except OSError:
            pass

    def _report_closed(self, reason, **kw):
        with self._closed_once:
            if self._reported:
                return
            self._reported = True
        self.closed.set()
        self._sendq.put(('stop', None, None))
        self.stall.set()
        self.emit('closed', reason=reason, **kw)

    # receiving ------------------------------------------------------------

    def _recv_exact(self, n, phase):
        buf = bytearray()
        while len(buf) < n:
            self.stall.wait()
            try:
                chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            except OSError as e:
                if self.closing:
                    raise _Stop()
                reason = 'reset' if e.errno == 104 else 'error'
                self._report_closed(reason, error=str(e), phase=phase,
                                    got=len(buf), wanted=n)
                raise _Stop()
            if not chunk:
                if self.closing:
                    raise _Stop()
                if buf or phase == 'body':
                    self._report_closed('truncated', phase=phase,
                                        got=len(buf), wanted=n)
                else:
                    self._report_closed('eof')
                raise _Stop()
            buf += chunk
        return bytes(buf)

    def _read_loop(self):
        try:
            while True:
                prefix = self._recv_exact(PREFIX_SIZE, 'prefix')
                try:
                    csize, usize = check_prefix(prefix)
                except FrameError as e:
                    self.emit('frame_error', kind=e.kind, detail=e.detail,
                              prefix_hex=prefix.hex())
                    self._abort()
                    self._report_closed('frame_error', kind=e.kind)
                    return
                n = csize if csize else usize
                if n == 0:
                    self.emit('frame_error', kind='empty_body',
                              detail='prefix of two zeros',
                              prefix_hex=prefix.hex())
                    if self.settings.get('strict'):
                        self._abort()
                        self._report_closed('frame_error', kind='empty_body')
                        return
                    continue
                body = self._recv_exact(n, 'body')
                try:
                    msg = decode_body(csize, usize, body)
                except FrameError as e:
                    # The whole body was read, so the stream is still in step.
                    ev = {'kind': e.kind, 'detail': e.detail,
                          'compressed_size': csize, 'uncompressed_size': usize}
                    if 'msg' in e.info:
                        ev['message_hex'] = e.info['msg'][:4096].hex()
                    self.emit('frame_error', **ev)
                    if self.settings.get('strict'):
                        self._abort()
                        self._report_closed('frame_error', kind=e.kind)
                        return
                    continue
                self._on_message(msg, csize, usize)
        except _Stop:
            if not self.closing:
                self._abort()
            return
        except Exception as e:          # a fault of the peer itself
            self.emit('internal_error', error='%s: %s' % (type(e).__name__, e))
            self._abort()
            self._report_closed('internal_error')

    def _on_message(self, msg, csize, usize):
        h = parse_header(msg)
        if h.type in USB_TRANSFER_TYPES and self.received and \
                not self.settings.get('log_usb', True):
            self.peer.on_message(self, msg)
            return
        self.received.append((h.as_dict(), msg))
        limit = self.settings.get('hex_limit', 1 << 20)
        payload = msg[HEADER_SIZE:]
        ev = h.as_dict()
        ev.update(seq=len(self.received), name=type_name(h.type),
                  compressed=csize != 0, compressed_size=csize,
                  uncompressed_size=usize,
                  payload_hex=payload[:limit].hex())
        if len(payload) > limit:
            ev['payload_truncated'] = True
        first = len(self.received) == 1
        if h.type == T.CLIENT_LOGIN:
            f, probs = parse_login(msg)
            want = list(self.settings.get('login_version') or [])
            if want and f.get('version') not in (None, want):
                probs.append('version %s, not %s' % (
                    '.'.join(map(str, f['version'])),
                    '.'.join(map(str, want))))
            if not first:
                probs.append('login is message %d, not the first'
                             % len(self.received))
            if self.login is None:
                self.login = f
                self.login_raw = msg
            self.emit('login', ok=not probs, problems=probs, fields=f,
                      raw_hex=bytes(msg).hex(), first=first)
        else:
            if first:
                self.emit('login', ok=False, first=True, fields={},
                          raw_hex=bytes(msg).hex(), problems=[
                              'first message is type %d, not a login' % h.type])
            ev['fields'] = parse_request(msg)
        self.emit('msg', **ev)
        self.peer.on_message(self, msg)

    def _ping_loop(self, iv):
        while not self.closed.wait(iv):
            if not self.settings.get('silent'):
                self.send(pack_message(T.SERVER_PING))


class Peer:
    """The stand-in server: listeners, links, devices and behaviour.

    emit is called with one dict per event (see README.md); by default
    events are kept in self.events and wait_for() can block on them."""

    def __init__(self, emit=None, settings=None, devices=None):
        self.settings = json.loads(json.dumps(DEFAULT_SETTINGS))
        if settings:
            self.settings.update(settings)
        self.events = []
        self._cond = threading.Condition()
        self._emit_fn = emit
        self.conns = {}
        self.listeners = []
        self.next_id = 1
        self.lock = threading.RLock()
        self.devices = {}
        for d in devices or []:
            self.add_device(d)

    # events ---------------------------------------------------------------

    def emit(self, ev):
        ev.setdefault('time', round(time.time(), 3))
        with self._cond:
            self.events.append(ev)
            self._cond.notify_all()
        if self._emit_fn:
            self._emit_fn(ev)

    def wait_for(self, event, timeout=5.0, start=0, **match):
        """The first event from index start on with that name and fields."""
        end = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.events):
                    ev = self.events[i]
                    i += 1
                    if ev.get('event') == event and all(
                            ev.get(k) == v for k, v in match.items()):
                        return ev
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError('no %s event %r' % (event, match))
                self._cond.wait(left)

    # links ----------------------------------------------------------------

    def listen(self, host='127.0.0.1', port=0):
        _check_loopback(host)
        fam = socket.AF_INET6 if ':' in host else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(8)
        port = s.getsockname()[1]
        self.listeners.append(s)
        threading.Thread(target=self._accept_loop, args=(s,),
                         daemon=True).start()
        self.emit({'event': 'listening', 'host': host, 'port': port})
        return port

    def _accept_loop(self, s):
        while True:
            try:
                c, addr = s.accept()
            except OSError:
                return
            conn = self._add(c, 'accepted')
            self.emit({'event': 'accepted', 'conn': conn.id,
                       'peer': '%s:%d' % addr[:2],
                       'port': s.getsockname()[1]})
            conn.start()

    def connect(self, port, host='127.0.0.1'):
        _check_loopback(host)
        c = socket.create_connection((host, port), timeout=5)
        c.settimeout(None)
        conn = self._add(c, 'connected')
        self.emit({'event': 'connected', 'conn': conn.id, 'port': port})
        conn.start()
        return conn

    def _add(self, sock, origin):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            cid = self.next_id
            self.next_id += 1
            conn = PeerConnection(self, sock, cid, origin)
            self.conns[cid] = conn
        return conn

    def conn(self, cid=None):
        """The link with that id, or the newest open one."""
        with self.lock:
            if cid is not None:
                c = self.conns.get(num(cid))
                if c is None:
                    raise ValueError('no connection %s' % cid)
                return c
            live = [c for c in self.conns.values() if not c.closed.is_set()]
            if not live:
                raise ValueError('no open connection')
            return live[-1]

    def stop(self):
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass
        for c in list(self.conns.values()):
            if not c.closed.is_set():
                c.close('close')

    # devices --------------------------------------------------------------

    def add_device(self, spec):
        d = spec if isinstance(spec, Device) else Device(spec)
        self.devices[d.address] = d
        return d

    def device(self, address):
        d = self.devices.get(num(address))
        if d is None:
            raise ValueError('no device %s' % address)
        return d

    def send_device_list(self, conn, payload_len=None, auto=False):
        for d in list(self.devices.values()):
            conn.send(d.event(conn, payload_len), auto=auto)

    def _broadcast_event(self, d):
        for c in list(self.conns.values()):
            if not c.closed.is_set() and c.hello_sent:
                c.send(d.event(c), auto=True)

    # hello ----------------------------------------------------------------

    def send_hello(self, conn, compress=None, **kw):
        args = {k: v for k, v in (conn.settings.get('hello') or {}).items()
                if k in HELLO_ARGS}
        args.update(kw)
        if 'server_version' in args and isinstance(args['server_version'], str):
            args['server_version'] = [int(x) for x in
                                      args['server_version'].split('.')]
        for k in ('version', 'payload_len', 'length_field', 'remote_admin',
                  'farlume_available', 'farlume_enabled', 'farlume_authorized',
                  'uasp'):
            if k in args and args[k] is not None:
                args[k] = num(args[k])
        if 'farlume_pin' in args and not isinstance(args['farlume_pin'], str):
            args['farlume_pin'] = num(args['farlume_pin'])
        msg = build_hello(**args)
        conn.uuid = bytes(msg[201:217]).ljust(16, b'\0') if len(msg) >= 217 \
            else fixed_bytes(args.get('uuid', bytes(range(0x10, 0x20))), 16)
        conn.hello_sent = True
        conn.send(msg, compress)
        if conn.settings.get('devices_on') == 'hello':
            self.send_device_list(conn, auto=True)

    # automatic behaviour ----------------------------------------------------

    def on_message(self, conn, msg):
        h = parse_header(msg)
        t = h.type
        s = conn.settings
        if t == T.CLIENT_LOGIN:
            if s.get('auto_hello') and not conn.hello_sent and not s.get('silent'):
                self.send_hello(conn)
            return
        if t == T.PING:
            if s.get('answer_pings'):
                conn.send(pack_message(T.PING_ACK), auto=True)
            return
        if t == T.CLIENT_READY:
            if s.get('devices_on') == 'ready' and (s.get('auto_answer') or
                                                   s.get('auto_hello')):
                self.send_device_list(conn, auto=True)
            return
        if not s.get('auto_answer'):
            return
        try:
            self._answer(conn, msg, h)
        except ValueError as e:
            conn.emit('unanswered', type=t, tag=h.tag, address=h.address,
                      reason=str(e))

    def _usb_send(self, conn, req, ans):
        h = parse_header(req)
        if conn.settings.get('usb_hold'):
            with conn.held_lock:
                conn.held.append((h.tag, ans))
            conn.emit('held', type=h.type, tag=h.tag)
            return
        conn.send(ans, auto=True)

    def _answer(self, conn, msg, h):
        t = h.type
        p = msg[HEADER_SIZE:]
        s = conn.settings
        if t in USB_REQUEST_TYPES:
            ans = self.device(h.address).answer_usb(conn, msg)
            if ans is not None:
                self._usb_send(conn, msg, ans)
        elif t == T.UNLINK:
            if not s.get('unlink_late'):
                with conn.held_lock:
                    conn.held = [(tag, a) for tag, a in conn.held
                                 if tag != h.tag]
            d = self.devices.get(h.address)
            if d is not None:
                d.unlink(conn, h.tag)
            conn.send(build_unlink_ack(msg), auto=True)
        elif t in (T.USE_DEVICE, T.USE_DEVICE_WITH_PASSWORD):
            d = self.device(h.address)
            result = num(d.spec.get('bind_result'), 1)
            pw = d.spec.get('password')
            if result == 1 and d.bound_conn is not None and d.bound_conn is not conn:
                result = -9
            elif result == 1 and pw is not None:
                if t == T.USE_DEVICE:
                    result = -7
                else:
                    digest = hashlib.md5(pw.encode('utf-8')).hexdigest()
                    want_prefix = d.spec.get('prefix')
                    got = p[:32].decode('ascii', errors='replace')
                    prefix = p[32:].decode('utf-8', errors='replace')
                    if got != digest or (want_prefix is not None and
                                         prefix != want_prefix):
                        result = -8
            conn.send(d.bind_ack(result), auto=True)
            if result == 1:
                d.bound_conn = conn
                d.state = 3
                self._broadcast_event(d)
        elif t == T.STOP_USING_DEVICE:
            d = self.device(h.address)
            result = num(d.spec.get('unbind_result'), 0)
            conn.send(build_unbind_ack(d.address, result), auto=True)
            if result >= 0:
                d.bound_conn = None
                d.state = 1
                self._broadcast_event(d)
        elif t == T.PORT_POWER_CONTROL:
            conn.send(build_status_ack(T.PORT_POWER_CONTROL_ACK, h.address, 0),
                      auto=True)
        elif t == T.START_SERVER_ADMIN:
            conn.send(pack_message(T.START_SERVER_ADMIN_ACK,
                                   bytes.fromhex(s.get('admin_hex', ''))),
                      auto=True)
        elif t == T.REMOTE_EXEC:
            conn.send(pack_message(T.REMOTE_EXEC_RESPONSE, p), auto=True)
        elif t in (T.ADD_REVERSE_CLIENT, T.REMOVE_REVERSE_CLIENT):
            text = p.rstrip(b'\0').decode('utf-8', errors='replace')
            if t == T.ADD_REVERSE_CLIENT and text not in conn.reverse_clients:
                conn.reverse_clients.append(text)
            elif t == T.REMOVE_REVERSE_CLIENT and text in conn.reverse_clients:
                conn.reverse_clients.remove(text)
        elif t == T.LIST_REVERSE_CLIENTS:
            conn.send(build_text_ack(T.LIST_REVERSE_CLIENTS_ACK,
                                     ','.join(conn.reverse_clients)), auto=True)
        elif t == T.QUERY_TEXT:
            conn.send(build_text_ack(T.QUERY_TEXT_ACK, s.get('query_text', '')),
                      auto=True)
        elif t == T.DEVICE_TIME_QUERY:
            conn.send(build_status_ack(T.DEVICE_TIME_QUERY_ACK, h.address,
                                       int(time.time()), '<q'), auto=True)
        elif t == T.DEVICE_VALUE_QUERY:
            conn.send(build_status_ack(T.DEVICE_VALUE_QUERY_ACK, h.address,
                                       num(s.get('device_value'))), auto=True)
        elif t == T.AVAILABLE_GADGETS_QUERY:
            conn.send(build_gadgets_ack(h.address, s.get('gadgets', [])),
                      auto=True)

    def release_held(self, conn, order='fifo', tags=None):
        held, keep = [], []
        with conn.held_lock:
            for tag, ans in conn.held:
                (held if tags is None or tag in tags else keep).append((tag, ans))
            conn.held = keep
        if order == 'reverse':
            held.reverse()
        for tag, ans in held:
            conn.send(ans)
        return [tag for tag, _ in held]

    # commands ---------------------------------------------------------------

    def command(self, cmd):
        """Run one command dict; returns a dict of results."""
        name = cmd.get('cmd')
        fn = getattr(self, 'cmd_' + str(name), None)
        if fn is None:
            raise ValueError('unknown command %r' % name)
        return fn(cmd) or {}

    def _target(self, cmd):
        return self.conn(cmd.get('conn'))

    def _send_built(self, conn, msg, cmd):
        """Common send options: payload_len (cut or pad, field matches),
        length_field (lie in the field), tag, compress, prefix overrides."""
        if 'payload_len' in cmd and cmd.get('payload_len') is not None \
                and cmd.get('cmd') not in ('hello', 'send'):
            msg = cut_message(msg, num(cmd['payload_len']))
        if cmd.get('tag') is not None and cmd.get('cmd') != 'send':
            msg = bytearray(msg)
            struct.pack_into('<I', msg, 5, num(cmd['tag']) & 0xffffffff)
            msg = bytes(msg)
        if cmd.get('length_field') is not None and cmd.get('cmd') != 'hello':
            msg = set_length_field(msg, num(cmd['length_field']))
        conn.send(msg, cmd.get('compress'), cmd.get('compressed_size'),
                  cmd.get('uncompressed_size'))
        return {'size': len(msg)}

    def cmd_listen(self, c):
        return {'port': self.listen(c.get('host', '127.0.0.1'),
                                    num(c.get('port'), 0))}

    def cmd_connect(self, c):
        conn = self.connect(num(c['port']), c.get('host', '127.0.0.1'))
        return {'conn': conn.id}

    def cmd_set(self, c):
        vals = {k: v for k, v in c.items() if k not in ('cmd', 'conn', 'id')}
        unknown = [k for k in vals if k not in DEFAULT_SETTINGS]
        if unknown:
            raise ValueError('unknown settings %s' % unknown)
        if c.get('conn') is not None:
            self.conn(c['conn']).settings.update(vals)
        else:
            self.settings.update(vals)
            for conn in self.conns.values():
                conn.settings.update(vals)
        return {}

    def cmd_silent(self, c):
        return self.cmd_set({'conn': c.get('conn'),
                             'silent': bool(c.get('on', True))})

    def cmd_hello(self, c):
        conn = self._target(c)
        kw = {k: v for k, v in c.items() if k in HELLO_ARGS}
        unknown = [k for k in c if k not in HELLO_ARGS and
                   k not in ('cmd', 'conn', 'id', 'compress')]
        if unknown:
            raise ValueError('unknown hello fields %s' % unknown)
        self.send_hello(conn, compress=c.get('compress'), **kw)
        return {'uuid': conn.uuid.hex()}

    def cmd_ping(self, c):
        conn = self._target(c)
        conn.send(pack_message(T.SERVER_PING))

    def cmd_ping_ack(self, c):
        self._target(c).send(pack_message(T.PING_ACK))

    def cmd_send(self, c):
        conn = self._target(c)
        payload = bytes.fromhex(c.get('payload_hex', ''))
        msg = pack_message(num(c['type']), payload, timeout=num(c.get('timeout')),
                           tag=num(c.get('tag')), ctx1=num(c.get('ctx1')),
                           ctx2=num(c.get('ctx2')),
                           address=num(c.get('address')),
                           payload_len=c.get('payload_len') and num(c['payload_len']))
        return self._send_built(conn, msg, c)

    def cmd_raw(self, c):
        self._target(c).send_raw(bytes.fromhex(c.get('hex', '')))

    def cmd_close(self, c):
        self._target(c).close('close')

    def cmd_reset(self, c):
        self._target(c).close('reset')

    def cmd_shutdown(self, c):
        self._target(c).close('shutdown')

    def cmd_stall(self, c):
        conn = self._target(c)
        if c.get('on', True):
            if c.get('rcvbuf'):
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                     num(c['rcvbuf']))
            conn.stall.clear()
        else:
            conn.stall.set()

    def cmd_status(self, c):
        out = []
        for conn in self.conns.values():
            out.append({'conn': conn.id, 'origin': conn.origin,
                        'open': not conn.closed.is_set(),
                        'received': len(conn.received),
                        'hello_sent': conn.hello_sent,
                        'held': [t for t, _ in conn.held]})
        return {'conns': out, 'devices': sorted(self.devices)}

    def cmd_devices(self, c):
        conn = self._target(c)
        pl = c.get('payload_len')
        self.send_device_list(conn, None if pl is None else num(pl))
        return {'count': len(self.devices)}

    def cmd_device_event(self, c):
        conn = self._target(c)
        d = self.device(c['address'])
        over = {k: v for k, v in c.items()
                if k in Device.EVENT_KEYS or k == 'state'}
        pl = c.get('payload_len')
        msg = d.event(conn, None if pl is None else num(pl), **over)
        if c.get('length_field') is not None:
            msg = set_length_field(msg, num(c['length_field']))
        conn.send(msg, c.get('compress'))
        return {'size': len(msg)}

    def cmd_device_add(self, c):
        d = self.add_device(c['device'])
        if c.get('send', True):
            self._broadcast_event(d)
        return {'address': d.address}

    def cmd_device_remove(self, c):
        d = self.device(c['address'])
        del self.devices[d.address]
        d.state = 0
        d.bound_conn = None
        if c.get('send', True):
            self._broadcast_event(d)

    def cmd_device_set(self, c):
        d = self.device(c['address'])
        for k, v in c.items():
            if k in ('cmd', 'id', 'address'):
                continue
            if k == 'state':
                d.state = num(v)
            else:
                d.spec[k] = v
        if c.get('fail_type') is not None:
            d.fail[num(c['fail_type'])] = [num(c.get('fail_status'), -32),
                                           num(c.get('fail_count'), 1)]

    def cmd_usb_fail(self, c):
        d = self.device(c['address'])
        d.fail[num(c['type'])] = [num(c.get('status'), -32),
                                  num(c.get('count'), 1)]

    def cmd_usb_hold(self, c):
        return self.cmd_set({'conn': c.get('conn'),
                             'usb_hold': bool(c.get('on', True))})

    def cmd_usb_release(self, c):
        conn = self._target(c)
        tags = c.get('tags')
        return {'tags': self.release_held(
            conn, c.get('order', 'fifo'),
            None if tags is None else [num(t) for t in tags])}

    def cmd_usb_drop(self, c):
        conn = self._target(c)
        with conn.held_lock:
            n = len(conn.held)
            conn.held = []
        return {'dropped': n}

    def cmd_bind_ack(self, c):
        conn = self._target(c)
        result = num(c.get('result'), 1)
        addr = num(c.get('address'))
        if result == 1 and c.get('block', True) and addr in self.devices:
            msg = self.devices[addr].bind_ack(1)
            if c.get('name') is not None:
                msg = build_bind_ack(addr, 1, num(c.get('speed'),
                                                  self.devices[addr].speed),
                                     self.devices[addr].descriptors.block(),
                                     c['name'])
        elif result == 1 and c.get('block', True):
            msg = build_bind_ack(addr, 1, num(c.get('speed'), 2),
                                 bytes(DESCRIPTOR_BLOCK_SIZE),
                                 c.get('name', ''))
        else:
            msg = build_bind_ack(addr, result)
        return self._send_built(conn, msg, c)

    def cmd_unbind_ack(self, c):
        conn = self._target(c)
        return self._send_built(conn, build_unbind_ack(
            num(c.get('address')), num(c.get('result'), 0)), c)

    def cmd_text(self, c):
        return self._send_built(self._target(c),
                                build_server_message(c.get('key', '')), c)

    def cmd_plain_text(self, c):
        return self._send_built(self._target(c),
                                build_plain_message(c.get('text', '')), c)

    def cmd_flood(self, c):
        """The same plain message (45) count times, as fast as it goes; with
        'key' instead the same language-key text (24)."""
        if 'key' in c:
            msg = build_server_message(c['key'])
        else:
            msg = build_plain_message(c.get('text', ''))
        self._target(c).flood(msg, num(c.get('count'), 1))

    def cmd_config_changed(self, c):
        kw = {k: (v if k in ('name', 'serial', 'farlume_id') else num(v))
              for k, v in c.items()
              if k in ('name', 'serial', 'farlume_available', 'farlume_enabled',
                       'farlume_id', 'farlume_pin', 'farlume_authorized')}
        msg = build_config_changed(**kw)
        c2 = dict(c)
        return self._send_built(self._target(c), msg, c2)

    def cmd_callback(self, c):
        msg = pack_message(T.SERVER_CALLBACK, ctx1=num(c.get('ctx1')),
                           ctx2=num(c.get('ctx2')))
        return self._send_built(self._target(c), msg, c)

    def cmd_use_device(self, c):
        return self._send_built(self._target(c), pack_message(
            T.SERVER_USE_DEVICE, address=num(c.get('address'))), c)

    def cmd_send_to_gadget(self, c):
        return self._send_built(self._target(c), pack_message(
            T.SEND_TO_GADGET, address=num(c.get('address'))), c)

    def cmd_misbehave(self, c):
        return misbehave(self._target(c), c.get('what'), c)


def misbehave(conn, what, c=None):
    """Break the wire rules on purpose; see README.md for the list."""
    c = c or {}
    t = num(c.get('type'), T.PING_ACK)
    comp = c.get('compress') or 'none'
    if what in ('close', 'reset', 'shutdown'):
        conn.close(what)
    elif what == 'zero_prefix':
        conn.send_raw(pack_prefix(0, 0), what)
    elif what == 'prefix_over_limit':
        field = c.get('field', 'uncompressed')
        cs = MAX_MESSAGE + 1 if field in ('compressed', 'both') else 0
        us = MAX_MESSAGE + 1 if field in ('uncompressed', 'both') else 64
        conn.send_raw(pack_prefix(cs, us) + bytes(num(c.get('body'), 0)), what)
    elif what in ('at_limit', 'over_limit'):
        total = MAX_MESSAGE + (1 if what == 'over_limit' else 0)
        msg = pack_message(t, bytes(total - HEADER_SIZE))
        conn.send(msg, comp)
    elif what == 'bad_lz4':
        block = bytes.fromhex(c['block_hex']) if 'block_hex' in c else BAD_LZ4_BLOCK
        conn.send_raw(pack_prefix(len(block), num(c.get('size'), 64)) + block,
                      what)
    elif what == 'short_header':
        size = num(c.get('size'), 20)
        if not 0 < size < HEADER_SIZE:
            raise ValueError('size must be 1..32')
        msg = bytes([t]) + bytes(size - 1)
        conn.send(msg, comp)
    elif what == 'length_mismatch':
        payload = bytes.fromhex(c.get('payload_hex', '00000000'))
        delta = num(c.get('delta'), 1)
        msg = pack_message(t, payload, payload_len=len(payload) + delta)
        conn.send(msg, comp)
    elif what in ('lz4_under', 'lz4_mismatch'):
        # The block holds a whole message, but the prefix claims more bytes.
        # lz4_under: the header agrees with the block; lz4_mismatch: the
        # header's payload length agrees with the prefix instead.
        extra = num(c.get('shortfall'), 16)
        payload = bytes.fromhex(c.get('payload_hex', '')) or bytes(8)
        plen = len(payload) + (extra if what == 'lz4_mismatch' else 0)
        msg = pack_message(t, payload, payload_len=plen)
        conn.send(msg, 'default' if comp == 'none' else comp,
                  uncompressed_size=len(msg) + extra)
    elif what == 'truncated':
        msg = pack_message(t, bytes.fromhex(c.get('payload_hex', '')) or
                           bytes(64))
        data = frame(msg, comp)
        at = num(c.get('at'), PREFIX_SIZE + (len(data) - PREFIX_SIZE) // 2)
        conn.send_raw(data[:at], what)
        conn.close('close')
    elif what == 'truncated_prefix':
        conn.send_raw(pack_prefix(0, 64)[:num(c.get('at'), 4)], what)
        conn.close('close')
    else:
        raise ValueError('unknown misbehaviour %r' % what)
    return {}


# ---------------------------------------------------------------------------
# Command-line program

def _print_event(ev, _lock=threading.Lock()):
    ev.setdefault('time', round(time.time(), 3))
    line = json.dumps(ev, separators=(',', ':'))
    with _lock:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(
        description='Loopback stand-in server; JSON commands on stdin, '
                    'JSON events on stdout.')
    ap.add_argument('--host', default='127.0.0.1')
    ap.add_argument('--port', type=int, default=None,
                    help='listen on this port (0 = any free port)')
    ap.add_argument('--connect', type=int, metavar='PORT',
                    help='connect out to this loopback port')
    ap.add_argument('--auto', action='store_true',
                    help='same as --auto-hello --answer-pings --auto-answer')
    ap.add_argument('--auto-hello', action='store_true')
    ap.add_argument('--answer-pings', action='store_true')
    ap.add_argument('--auto-answer', action='store_true')
    ap.add_argument('--devices', metavar='FIXTURE',
                    help='JSON device fixture (implies --auto-answer)')
    ap.add_argument('--hello', metavar='JSON', default='{}',
                    help='hello fields, e.g. {"version":8,"payload_len":187}')
    ap.add_argument('--compress', default='auto',
                    choices=['none', 'auto', 'default', 'hc'])
    ap.add_argument('--server-ping-interval', type=float, default=0)
    ap.add_argument('--strict', action='store_true')
    ap.add_argument('--once', action='store_true',
                    help='exit when the first link has closed')
    ap.add_argument('--keep-running', action='store_true',
                    help='do not exit at the end of stdin (stop with a '
                         'signal, or --once)')
    ap.add_argument('--settings', metavar='JSON', default='{}',
                    help='any other settings as a JSON object')
    a = ap.parse_args(argv)

    settings = json.loads(a.settings)
    settings.update({
        'auto_hello': a.auto_hello or a.auto,
        'answer_pings': a.answer_pings or a.auto,
        'auto_answer': a.auto_answer or a.auto or bool(a.devices),
        'compress': a.compress,
        'server_ping_interval': a.server_ping_interval,
        'strict': a.strict,
        'hello': json.loads(a.hello),
    })
    done = threading.Event()

    def emit(ev):
        _print_event(ev)
        if a.once and ev.get('event') == 'closed':
            done.set()

    try:
        peer = Peer(emit, settings, load_devices(a.devices) if a.devices else [])
        if a.port is not None or a.connect is None:
            peer.listen(a.host, a.port or 0)
        if a.connect is not None:
            peer.connect(a.connect, a.host)
    except (OSError, ValueError) as e:
        _print_event({'event': 'error', 'error': str(e)})
        return 2

    def stdin_loop():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                if not isinstance(cmd, dict):
                    raise ValueError('a command is a JSON object')
                if cmd.get('cmd') == 'quit':
                    done.set()
                    return
                res = peer.command(cmd)
                _print_event(dict(event='ok', cmd=cmd.get('cmd'),
                                  id=cmd.get('id'), **res))
            except Exception as e:      # report and go on with the next line
                _print_event({'event': 'error', 'error': str(e),
                              'line': line[:200]})
        if not a.keep_running:
            done.set()

    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=stdin_loop, daemon=True).start()
    while not done.wait(0.5):
        pass
    peer.stop()
    time.sleep(0.05)
    _print_event({'event': 'quit'})
    return 0


if __name__ == '__main__':
    sys.exit(main())
