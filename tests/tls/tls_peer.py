#!/usr/bin/env python3
"""A scripted TLS peer for the transport tests: serves one connection the
way a PostgreSQL server starts TLS (an 8-byte SSLRequest answered by "S"),
then misbehaves as the mode says.

    tls_peer.py MODE CERT KEY

Prints "PORT <n>" when it listens on 127.0.0.1. Modes:
  inject   "S" and plaintext bytes in the same send, then TLS
  silent   TLS, then nothing (the client's read times out)
  pending  TLS, then one 100-byte record, then waits
  garbage  TLS, then a forged application-data record on the raw socket
  close    TLS, then "bye" and a clean TLS close
  plain    "S", then closes without TLS
  drop     TLS, then "DROPPED" and the socket closed without TLS close
  sni      TLS, then prints "SNI <name>" ("SNI -" when the client sent none)
"""
import os
import select
import socket
import ssl
import sys


def wait(seconds):
    """Sleeps until seconds passed or the test closed our input."""
    select.select([sys.stdin], [], [], seconds)


def main():
    mode, cert, key = sys.argv[1:4]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(30)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(30)
    request = b""
    while len(request) < 8:
        chunk = conn.recv(8 - len(request))
        if not chunk:
            return
        request += chunk
    if request != b"\x00\x00\x00\x08\x04\xd2\x16\x2f":
        print("BAD REQUEST " + request.hex(), flush=True)
        return
    if mode == "inject":
        conn.sendall(b"S" + b"R\x00\x00\x00\x08\x00\x00\x00\x00")
    else:
        conn.sendall(b"S")
    if mode == "plain":
        conn.close()
        return
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    sni = []
    ctx.sni_callback = lambda _sock, name, _ctx: sni.append(name)
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print("HANDSHAKE FAILED %s" % e, flush=True)
        return
    print("SECURE", flush=True)
    if mode == "sni":
        print("SNI %s" % (sni[0] if sni and sni[0] else "-"), flush=True)
        wait(5)
    if mode == "drop":
        tls.close()
        print("DROPPED", flush=True)
        wait(5)
    elif mode == "silent":
        wait(20)
    elif mode == "pending":
        tls.sendall(bytes(range(100)))
        wait(20)
    elif mode == "garbage":
        os.write(tls.fileno(), b"\x17\x03\x03\x00\x20" + b"\x55" * 32)
        wait(20)
    elif mode == "close":
        tls.sendall(b"bye")
        tls.unwrap()
        wait(2)


try:
    main()
except (BrokenPipeError, ConnectionError):
    # The test is done with us.
    pass
