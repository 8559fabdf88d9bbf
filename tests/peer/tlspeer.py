#!/usr/bin/python3
"""TLS server side for the client's tests, on loopback only.

The client is always the TLS client; this program plays the server. It either
listens (--listen PORT, 0 for a free one) or dials the client's listener
(--dial PORT), then, per link, does what --mode says:

  relay           handshake, then carry bytes both ways to 127.0.0.1:--target
                  (the plain test server), so that server speaks through TLS
  stall           accept or dial, then never answer the handshake
  stop-reading    handshake, then never read again (small receive buffer)
  reset           handshake, then send a record header without its body and
                  reset the link
  sink            handshake, then read and count until the client ends

One JSON object per line on stdout: listening {port}, handshake {peer_cert},
handshake_failed {error}, closed {received}. Ends at the end of stdin or on
SIGTERM. Written apart from the client; shares nothing with it.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading

LOCK = threading.Lock()


def emit(event, **fields):
    fields['event'] = event
    with LOCK:
        sys.stdout.write(json.dumps(fields) + '\n')
        sys.stdout.flush()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(raw, ctx, args):
    if args.mode == 'stall':
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        HELD.append(raw)
        return
    if args.mode == 'stop-reading':
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        link = ctx.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        emit('handshake_failed', error=str(e))
        raw.close()
        return
    cert = link.getpeercert()
    subject = None
    if cert:
        subject = ','.join('%s=%s' % item for rdn in cert.get('subject', ()) for item in rdn)
    emit('handshake', peer_cert=subject)
    if args.mode == 'stop-reading':
        HELD.append(link)
        return
    if args.mode == 'reset':
        raw_fd = os.dup(link.fileno())
        bare = socket.socket(fileno=raw_fd)
        bare.sendall(b'\x17\x03\x03\x40\x00' + b'\x00' * 100)
        bare.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        bare.close()
        link.close()
        emit('closed', received=0)
        return
    if args.mode == 'sink':
        received = 0
        try:
            while True:
                data = link.recv(1 << 20)
                if not data:
                    break
                received += len(data)
        except (OSError, ssl.SSLError):
            pass
        emit('closed', received=received)
        link.close()
        return
    server = socket.create_connection(('127.0.0.1', args.target))
    t = threading.Thread(target=pump, args=(server, link), daemon=True)
    t.start()
    pump(link, server)
    t.join()
    emit('closed', received=0)


HELD = []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--cert', required=True)
    ap.add_argument('--key', required=True)
    ap.add_argument('--ca', help='CA file for client certificates')
    ap.add_argument('--require-client-cert', action='store_true')
    ap.add_argument('--listen', type=int)
    ap.add_argument('--dial', type=int, action='append', default=[])
    ap.add_argument('--dial-host', default='127.0.0.1')
    ap.add_argument('--target', type=int, default=0)
    ap.add_argument('--mode', default='relay',
                    choices=['relay', 'stall', 'stop-reading', 'reset', 'sink'])
    args = ap.parse_args()
    if args.dial_host not in ('127.0.0.1', '::1'):
        ap.error('loopback only')

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.ca)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    if args.listen is not None:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(('127.0.0.1', args.listen))
        listener.listen(8)
        emit('listening', port=listener.getsockname()[1])

        def accept_loop():
            while True:
                raw, _ = listener.accept()
                threading.Thread(target=serve, args=(raw, ctx, args), daemon=True).start()
        threading.Thread(target=accept_loop, daemon=True).start()

    for port in args.dial:
        family = socket.AF_INET6 if ':' in args.dial_host else socket.AF_INET
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.connect((args.dial_host, port))
        emit('dialled', port=port)
        threading.Thread(target=serve, args=(raw, ctx, args), daemon=True).start()

    # Commands: "dial PORT" dials once more.
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == 'dial':
            raw = socket.create_connection((args.dial_host, int(words[1])))
            emit('dialled', port=int(words[1]))
            threading.Thread(target=serve, args=(raw, ctx, args), daemon=True).start()
    os._exit(0)


if __name__ == '__main__':
    main()
