#!/usr/bin/python3
"""A stand-in rendezvous service and server for the client's tests, on loopback.

Written apart from the client: its own datagram layouts, its own crypto
through Python's cryptography package, nothing shared with the C++ code.

One process plays three parts:
  * the rendezvous service, on one UDP socket per --rendezvous address (all on
    one port): key agreement (types 1-4), keep-alive (5, 10) and introduction
    (6 -> 7, or 12 for an id and pin it does not know);
  * the server the client asks for, on its own socket: the punching datagrams
    (8, 9, 11), then an echo of any datagram starting with b"echo:";
  * a "dead" address that only records what reaches it, and a "stranger"
    socket that forged datagrams come from.

It prints one event per line on stdout ("name key=value ...", flushed) and
reads commands the same way on stdin. It ends at "quit", at the end of stdin,
or after --lifetime seconds.
"""

import argparse
import ipaddress
import os
import select
import socket
import struct
import sys
import time
import warnings

warnings.filterwarnings("ignore", message=".*Blowfish.*")

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import (  # noqa: E402
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SIZE = 90
# The cipher's fixed initial vector, a protocol constant.
IV = bytes.fromhex("3a715c0e92d427b8")


def crypt(data, key, encrypting):
    c = Cipher(algorithms.Blowfish(key), modes.CFB(IV))
    op = c.encryptor() if encrypting else c.decryptor()
    return op.update(bytes(data)) + op.finalize()


def encrypt(data, key):
    return crypt(data, key, True)


def decrypt(data, key):
    return crypt(data, key, False)


class KeyPair:
    """X25519; the wire carries public values and secrets as big-endian
    numbers, the reverse of the RFC 7748 byte strings."""

    def __init__(self, private_bytes=None):
        self.private = (X25519PrivateKey.from_private_bytes(private_bytes) if private_bytes
                        else X25519PrivateKey.generate())

    def public_wire(self):
        raw = self.private.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return raw[::-1]

    def shared_wire(self, peer_public_wire):
        peer = X25519PublicKey.from_public_bytes(bytes(peer_public_wire[::-1]))
        return self.private.exchange(peer)[::-1]


def datagram(fields):
    """fields: list of (offset, bytes); everything else zero."""
    d = bytearray(SIZE)
    for offset, value in fields:
        d[offset:offset + len(value)] = value
    return bytes(d)


def endpoint_bytes(addr):
    """Port then IPv4 address, both in network order."""
    return struct.pack("!H", addr[1]) + socket.inet_aton(addr[0])


def endpoint_text(addr):
    return "%s:%d" % addr


def check_loopback(ip):
    if not ipaddress.ip_address(ip).is_loopback:
        sys.exit("rdvpeer: only loopback addresses, not " + ip)


class Client:
    """What the service knows of one client address."""

    def __init__(self, addr, sock, key, session):
        self.addr = addr
        self.sock = sock
        self.key = key
        self.session = session


class Peer:
    def __init__(self, args):
        self.args = args
        self.server_id = bytes.fromhex(args.server_id)
        self.server_pin = bytes.fromhex(args.server_pin)
        self.server_key = os.urandom(32)  # what the server decrypts with
        self.server_session = struct.unpack("!I", os.urandom(4))[0]
        self.clients = {}
        self.last_client = None
        self.pending = []     # introductions held back
        self.timers = []      # (due, function)
        self.client_punch = None  # (addr, text, key) of the client's type 8 at the server
        self.running = True

        self.rendezvous = []
        port = args.port
        for ip in args.rendezvous:
            check_loopback(ip)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ip, port))
            port = s.getsockname()[1]
            self.rendezvous.append(s)
        self.port = port
        check_loopback(args.server_ip)
        self.server = self.udp(args.server_ip)
        self.server_addr = self.server.getsockname()
        self.dead = self.udp(args.server_ip)
        self.stranger = self.udp(args.server_ip)

    @staticmethod
    def udp(ip):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, 0))
        return s

    def emit(self, name, **fields):
        parts = [name] + ["%s=%s" % (k, v) for k, v in fields.items()]
        line = " ".join(parts) + "\n"
        sys.stdout.write(line)
        sys.stdout.flush()
        if os.environ.get("RDVPEER_TRACE"):
            sys.stderr.write("rdvpeer: " + line)

    # --- the rendezvous service -------------------------------------------

    def on_rendezvous(self, sock, data, addr):
        here = sock.getsockname()[0]
        if len(data) < SIZE:
            self.emit("short", at=here, size=len(data))
            return
        data = data[:SIZE]
        client = self.clients.get(addr)
        if client is not None:
            plain = decrypt(data, client.key)
            if plain[0] in (3, 5, 6):
                getattr(self, "on_type%d" % plain[0])(client, plain)
                return
        if data[0] == 1:
            self.on_key_offer(sock, data, addr)
        else:
            self.emit("unknown", at=here, byte=data[0])

    def on_key_offer(self, sock, data, addr):
        here = sock.getsockname()[0]
        self.emit("key-offer", at=here, source=endpoint_text(addr),
                  silent=int(here in self.args.silent))
        if here in self.args.silent:
            return
        pair = KeyPair()
        key = pair.shared_wire(data[5:37])
        session = struct.unpack("!I", os.urandom(4))[0]
        self.clients[addr] = Client(addr, sock, key, session)
        sock.sendto(datagram([(0, b"\x02"), (1, struct.pack("!I", session)),
                              (5, pair.public_wire())]), addr)

    def on_type3(self, client, d):
        session = struct.unpack("!I", d[1:5])[0]
        local_port = struct.unpack("!H", d[30:32])[0]
        local_ip = socket.inet_ntoa(d[32:36])
        self.emit("registration", source=endpoint_text(client.addr),
                  session_ok=int(session == client.session), id=d[5:21].hex(),
                  pin=d[21:25].hex(), role=d[29], local="%s:%d" % (local_ip, local_port),
                  zero=int(d[25:29] == bytes(4)), key=client.key.hex())
        accepted = local_ip not in self.args.refuse_local
        self.last_client = client
        # Bytes 5-8 carry something the client must not read.
        answer = datagram([(0, b"\x04"), (5, b"\xff\xff\xff\xff"),
                           (9, struct.pack("!I", 7 if accepted else 0))])
        client.sock.sendto(encrypt(answer, client.key), client.addr)

    def on_type5(self, client, d):
        self.emit("keepalive", source=endpoint_text(client.addr),
                  session_ok=int(struct.unpack("!I", d[1:5])[0] == client.session))
        if not self.args.no_keepalive_answer:
            client.sock.sendto(encrypt(datagram([(0, b"\x0a")]), client.key), client.addr)

    def on_type6(self, client, d):
        wanted_id, wanted_pin = d[5:21], d[21:25]
        self.emit("introduction-request", source=endpoint_text(client.addr),
                  id=wanted_id.hex(), pin=wanted_pin.hex(),
                  session_ok=int(struct.unpack("!I", d[1:5])[0] == client.session))
        if wanted_id != self.server_id or wanted_pin != self.server_pin:
            self.emit("rejected")
            reply = datagram([(0, b"\x0c"), (5, wanted_id), (21, wanted_pin)])
            client.sock.sendto(encrypt(reply, client.key), client.addr)
            return
        if self.args.hold_introduction:
            self.pending.append(client)
        else:
            self.introduce(client)

    def introduction_for(self):
        a, b = self.dead.getsockname(), self.server_addr
        if self.args.real_first:
            a, b = b, a
        return datagram([(0, b"\x07"), (5, self.server_key),
                         (37, endpoint_bytes(b)), (43, endpoint_bytes(a))])

    def introduce(self, client):
        client.sock.sendto(encrypt(self.introduction_for(), client.key), client.addr)
        self.emit("introduced", client=endpoint_text(client.addr),
                  server_key=self.server_key.hex())
        if self.args.punch in ("first", "both"):
            self.server_punch(client, b"server")
            if self.args.repeat_punch:
                self.server_punch(client, b"server-again")

    # --- the server -------------------------------------------------------

    def server_punch(self, client, text):
        role = text + b"\x00"
        d = datagram([(0, b"\x08"), (1, struct.pack("!I", self.server_session)),
                      (5, self.server_id), (21, self.server_key), (53, role)])
        self.server.sendto(encrypt(d, client.key), client.addr)
        self.emit("server-punch-sent", to=endpoint_text(client.addr), text=text.decode())

    def answer_punch(self):
        addr, text, key = self.client_punch
        d = datagram([(0, b"\x09"), (1, struct.pack("!I", self.server_session)),
                      (5, self.server_id), (21, text), (58, self.server_key)])
        self.server.sendto(encrypt(d, key), addr)
        self.emit("server-answer-sent", to=endpoint_text(addr))

    def confirm(self, addr, key):
        d = datagram([(0, b"\x0b"), (1, struct.pack("!I", self.server_session))])
        self.server.sendto(encrypt(d, key), addr)
        self.emit("server-confirm-sent", to=endpoint_text(addr))
        if self.args.hand_off:
            self.hand_off(addr)

    def hand_off(self, client_addr):
        # The punch is done: the server's socket is closed so that the
        # server's channel end can bind the same address.
        if self.server is None:
            return
        where = endpoint_text(self.server_addr)
        self.server.close()
        self.server = None
        self.emit("handed-off", server=where, client=endpoint_text(client_addr))

    def on_server(self, data, addr):
        if data.startswith(b"echo:") and len(data) != SIZE:
            self.server.sendto(data, addr)
            self.emit("echo", source=endpoint_text(addr), size=len(data))
            return
        if len(data) < SIZE:
            self.emit("short", at="server", size=len(data))
            return
        d = decrypt(data[:SIZE], self.server_key)
        kind = d[0]
        if kind == 8:
            text = d[53:90]
            self.emit("punch", at="server", source=endpoint_text(addr), id=d[5:21].hex(),
                      key=d[21:53].hex(), text=text.rstrip(b"\x00").decode(errors="replace"),
                      session=struct.unpack("!I", d[1:5])[0])
            self.client_punch = (addr, text, bytes(d[21:53]))
            if self.args.punch == "answer":
                self.answer_punch()
        elif kind == 9:
            self.emit("punch-answer", source=endpoint_text(addr), id=d[5:21].hex(),
                      text=d[21:58].rstrip(b"\x00").decode(errors="replace"), key=d[58:90].hex())
            if self.args.punch == "first":
                key = bytes(d[58:90])
                self.later(self.args.confirm_delay, lambda: self.confirm(addr, key))
            elif self.args.punch == "both" and self.client_punch is not None:
                # Let the client's own answer count as sent before ours lands.
                self.later(0.2, self.answer_punch)
        elif kind == 11:
            self.emit("punch-confirm", source=endpoint_text(addr))
            if self.args.hand_off:
                self.hand_off(addr)
        else:
            self.emit("unknown", at="server", byte=kind)

    def on_dead(self, data, addr):
        kind = decrypt(data[:SIZE], self.server_key)[0] if len(data) >= SIZE else -1
        self.emit("punch" if kind == 8 else "unknown", at="dead", source=endpoint_text(addr),
                  byte=kind)

    # --- commands ---------------------------------------------------------

    def on_command(self, line):
        words = line.split()
        if not words:
            return
        name, opts = words[0], dict(w.split("=", 1) for w in words[1:] if "=" in w)
        if name == "quit":
            self.running = False
        elif name == "introduce":
            for client in self.pending:
                self.introduce(client)
            self.pending = []
            self.emit("ok", cmd=name)
        elif name == "resume":
            # The test's channel end has let the address go: the server takes
            # it back, so that a later session can punch and be handed off.
            if self.server is None:
                self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.server.bind(self.server_addr)
                self.client_punch = None
            self.emit("ok", cmd=name)
        elif name == "inject":
            self.inject(opts)
            self.emit("ok", cmd=name)
        else:
            self.emit("error", cmd=name)

    def inject(self, opts):
        client = self.last_client
        kind = opts.get("kind", "raw")
        if kind == "introduction":
            plain = self.introduction_for()
        elif kind == "rejection":
            plain = datagram([(0, b"\x0c"), (5, bytes.fromhex(opts.get("id", self.server_id.hex()))),
                              (21, bytes.fromhex(opts.get("pin", self.server_pin.hex())))])
        else:
            plain = datagram([(0, bytes.fromhex(opts["hex"]))])
        data = encrypt(plain, client.key)
        size = int(opts.get("size", SIZE))
        data = data[:size] + bytes(max(0, size - SIZE))
        sender = {"rendezvous": client.sock, "stranger": self.stranger,
                  "server": self.server}[opts.get("source", "rendezvous")]
        sender.sendto(data, client.addr)

    # --- the loop ---------------------------------------------------------

    def later(self, delay, function):
        self.timers.append((time.monotonic() + delay, function))

    @staticmethod
    def warm_up():
        # The first X25519 and cipher operations of a process load and set up
        # the crypto library: about 0.1 s of CPU, several times that on a
        # loaded machine. Done here, before "ready", it never eats into the
        # client's one-second wait for the key answer.
        pair = KeyPair()
        pair.shared_wire(KeyPair().public_wire())
        decrypt(encrypt(bytes(SIZE), bytes(32)), bytes(32))

    def run(self):
        self.warm_up()
        self.emit("ready", rendezvous=",".join(s.getsockname()[0] for s in self.rendezvous),
                  port=self.port, server=endpoint_text(self.server.getsockname()),
                  dead=endpoint_text(self.dead.getsockname()),
                  stranger=endpoint_text(self.stranger.getsockname()),
                  server_id=self.server_id.hex(), server_pin=self.server_pin.hex())
        end = time.monotonic() + self.args.lifetime
        commands = b""
        while self.running and time.monotonic() < end:
            inputs = self.rendezvous + [self.dead, self.stranger, sys.stdin]
            if self.server is not None:
                inputs.append(self.server)
            now = time.monotonic()
            due = [t for t in self.timers if t[0] <= now]
            self.timers = [t for t in self.timers if t[0] > now]
            for _, function in due:
                function()
            wait = min([0.2] + [max(0.0, t[0] - now) for t in self.timers])
            readable, _, _ = select.select(inputs, [], [], wait)
            for r in readable:
                if r is sys.stdin:
                    # Read the descriptor itself: a buffered readline would
                    # hide further lines from select.
                    chunk = os.read(sys.stdin.fileno(), 4096)
                    if not chunk:
                        self.running = False
                    commands += chunk
                    while b"\n" in commands:
                        line, commands = commands.split(b"\n", 1)
                        self.on_command(line.decode())
                    continue
                data, addr = r.recvfrom(2048)
                if r is self.server:
                    self.on_server(data, addr)
                elif r is self.dead:
                    self.on_dead(data, addr)
                elif r is self.stranger:
                    self.emit("stranger", source=endpoint_text(addr), size=len(data))
                else:
                    self.on_rendezvous(r, data, addr)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rendezvous", action="append", default=[],
                   help="a rendezvous address to listen on (repeatable; default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="the rendezvous port (0: any free one)")
    p.add_argument("--server-ip", default="127.0.0.1")
    p.add_argument("--server-id", default="5e" * 16, help="the server's id, hex")
    p.add_argument("--server-pin", default="0badf00d", help="the server's pin, hex")
    p.add_argument("--punch", choices=["answer", "first", "both", "none"], default="answer",
                   help="answer: the server answers the client's type 8 (client connects); "
                        "first: the server punches first (client waits); both; none")
    p.add_argument("--repeat-punch", action="store_true", help="punch twice (first, both)")
    p.add_argument("--confirm-delay", type=float, default=0.0,
                   help="seconds before the server confirms the client's answer (first)")
    p.add_argument("--real-first", action="store_true",
                   help="the server's real address is A (tried first) rather than B")
    p.add_argument("--silent", action="append", default=[],
                   help="a rendezvous address that never answers (repeatable)")
    p.add_argument("--refuse-local", action="append", default=[],
                   help="refuse registrations naming this client address (repeatable)")
    p.add_argument("--hold-introduction", action="store_true",
                   help="answer a type 6 only at the 'introduce' command")
    p.add_argument("--no-keepalive-answer", action="store_true")
    p.add_argument("--lifetime", type=float, default=60.0)
    p.add_argument("--hand-off", action="store_true",
                   help="close the server socket once the punch is done (event handed-off)")
    args = p.parse_args()
    if not args.rendezvous:
        args.rendezvous = ["127.0.0.1"]
    Peer(args).run()


if __name__ == "__main__":
    main()
