#!/usr/bin/python3
"""A small mDNS responder for the auto-find tests.

It answers PTR questions for the services of a JSON scenario file, the way
responders on a local network do (RFC 6762 / RFC 6763):

- a question from a port other than 5353 is a legacy unicast query: one
  datagram back to the sender with the query id, the question repeated and
  PTR, TXT, SRV and address records all in the answer section (TTL 10);
- a question from port 5353 with the unicast-response bit gets the same
  records as a normal response (id 0, no question, PTR as the answer, the
  rest as additional records) sent to the sender;
- a question from port 5353 without it gets that response by multicast to
  224.0.0.251:5353 on the interface it came in on.

Names in the answers are compressed with pointers, as real responders do.
A scenario may also list "raw" datagrams (hex) that are sent to the
sender, in order, in place of the generated answer: that is how the tests
give the client malformed or split replies.

Every received datagram is printed as one JSON line on standard output
({"event": "query", ...}); "ready" is printed once the socket listens.
The responder ends by itself after "lifetime" seconds (default 60) and on
SIGTERM. It binds 0.0.0.0:5353 and must only ever run inside a network
namespace of the test's own.

Scenario:
  {"interfaces": ["127.0.0.2"],          # where to join 224.0.0.251
   "services": [{"type": "_qbusb._tcp", "instance": "Office", "port": 7575,
                 "txt": ["SERIAL=QB-0001"], "address": "127.0.0.2",
                 "address6": "fd00::2"}],
   "raw": ["0000840000010000...", ...],
   "lifetime": 60}
"""

import json
import select
import signal
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
CLASS_IN = 1
UNICAST_BIT = 0x8000
CACHE_FLUSH = 0x8000
# Not every Python names it; the Linux value.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def read_name(data, offset):
    """Dotted name at offset and the offset after it (pointers followed)."""
    labels = []
    end = None
    jumps = 0
    while True:
        if offset >= len(data):
            raise ValueError("name runs past the datagram")
        n = data[offset]
        if n & 0xC0 == 0xC0:
            if offset + 1 >= len(data):
                raise ValueError("pointer cut")
            if end is None:
                end = offset + 2
            jumps += 1
            if jumps > 32:
                raise ValueError("pointer loop")
            offset = ((n & 0x3F) << 8) | data[offset + 1]
            continue
        if n == 0:
            if end is None:
                end = offset + 1
            return ".".join(labels) + ".", end
        labels.append(data[offset + 1:offset + 1 + n].decode("utf-8", "replace"))
        offset += 1 + n


class Writer:
    """Builds one DNS message, compressing names against earlier ones."""

    def __init__(self):
        self.data = bytearray()
        self.names = {}

    def u16(self, v):
        self.data += struct.pack(">H", v)

    def name(self, dotted):
        labels = [l for l in dotted.split(".") if l]
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.names:
                self.u16(0xC000 | self.names[suffix])
                return
            if len(self.data) < 0x3FFF:
                self.names[suffix] = len(self.data)
            raw = labels[i].encode("utf-8")
            self.data += bytes([len(raw)]) + raw
        self.data.append(0)

    def question(self, name, qtype, qclass):
        self.name(name)
        self.data += struct.pack(">HH", qtype, qclass)

    def record(self, name, rtype, rclass, ttl, write_rdata):
        self.name(name)
        self.data += struct.pack(">HHI", rtype, rclass, ttl)
        at = len(self.data)
        self.u16(0)
        write_rdata(self)
        struct.pack_into(">H", self.data, at, len(self.data) - at - 2)


def service_records(service, ttl, flush):
    """(name, type, class, ttl, rdata writer) of one service: PTR first."""
    stype = service["type"] + ".local."
    instance = service["instance"] + "." + stype
    host = service.get("host", "responder.local.")
    cls = CLASS_IN | (CACHE_FLUSH if flush else 0)
    records = [(stype, TYPE_PTR, CLASS_IN, ttl, lambda w: w.name(instance))]

    def txt(w):
        for s in service.get("txt", []):
            raw = s.encode("utf-8")
            w.data += bytes([len(raw)]) + raw
    records.append((instance, TYPE_TXT, cls, ttl, txt))

    def srv(w):
        w.data += struct.pack(">HHH", 0, 0, service["port"])
        w.name(host)
    records.append((instance, TYPE_SRV, cls, ttl, srv))
    if "address" in service:
        packed = socket.inet_aton(service["address"])
        records.append((host, TYPE_A, cls, ttl, lambda w: w.data.extend(packed)))
    if "address6" in service:
        packed6 = socket.inet_pton(socket.AF_INET6, service["address6"])
        records.append((host, TYPE_AAAA, cls, ttl, lambda w: w.data.extend(packed6)))
    return records


def legacy_answer(query_id, question, services):
    w = Writer()
    records = [r for s in services for r in service_records(s, 10, False)]
    w.data += struct.pack(">HHHHHH", query_id, 0x8400, 1, len(records), 0, 0)
    w.question(question[0], question[1], question[2] & ~UNICAST_BIT)
    for r in records:
        w.record(*r)
    return bytes(w.data)


def normal_answer(services):
    w = Writer()
    answers, additional = [], []
    for s in services:
        records = service_records(s, 4500, True)
        answers.append(records[0])
        additional.extend(records[1:])
    w.data += struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
    for r in answers + additional:
        w.record(*r)
    return bytes(w.data)


def parse_questions(data):
    query_id, flags, qd = struct.unpack(">HHH", data[:6])
    offset = 12
    questions = []
    for _ in range(qd):
        name, offset = read_name(data, offset)
        qtype, qclass = struct.unpack(">HH", data[offset:offset + 4])
        offset += 4
        questions.append((name, qtype, qclass))
    return query_id, flags, questions


def main():
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    services = scenario.get("services", [])
    raw = [bytes.fromhex(h) for h in scenario.get("raw", [])]
    deadline = time.monotonic() + scenario.get("lifetime", 60)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("0.0.0.0", PORT))
    for address in scenario.get("interfaces", []):
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(GROUP) + socket.inet_aton(address))
    emit(event="ready")

    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        data, ancillary, _, sender = sock.recvmsg(9000, socket.CMSG_SPACE(12))
        local = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                local = socket.inet_ntoa(value[4:8])
        if len(data) < 12:
            emit(event="short", size=len(data))
            continue
        try:
            query_id, flags, questions = parse_questions(data)
        except (ValueError, struct.error) as e:
            emit(event="bad", error=str(e), hex=data.hex())
            continue
        if flags & 0x8000:
            # A response (ours looped back, or another responder's): not asked.
            emit(event="response", source=sender[0], port=sender[1])
            continue
        emit(event="query", source=sender[0], port=sender[1], to=local, hex=data.hex(),
             questions=[{"name": q[0], "type": q[1], "class": q[2]} for q in questions])
        for question in questions:
            if question[1] != TYPE_PTR:
                continue
            wanted = [s for s in services if (s["type"] + ".local.").lower() == question[0].lower()]
            if not wanted and not raw:
                continue
            if raw:
                for datagram in raw:
                    sock.sendto(datagram, sender)
                mode = "raw"
            elif sender[1] != PORT:
                sock.sendto(legacy_answer(query_id, question, wanted), sender)
                mode = "legacy"
            elif question[2] & UNICAST_BIT:
                sock.sendto(normal_answer(wanted), sender)
                mode = "unicast"
            else:
                sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local or sender[0]))
                sock.sendto(normal_answer(wanted), (GROUP, PORT))
                mode = "multicast"
            emit(event="answered", mode=mode, to=sender[0], port=sender[1], name=question[0])


if __name__ == "__main__":
    main()
