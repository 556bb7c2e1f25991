#!/usr/bin/env python3
"""An https origin behind an HTTP proxy, for the tests of https through a
proxy: a TLS listener that picks its certificate by the server name the
client sends (SNI), relaying the decrypted bytes to a plain TCP port (the
tunnel script's), and a tinyproxy in front of it that lets CONNECT through
to that listener only, with Basic authentication.

    sni_proxy_peer.py NAME CERT KEY OTHER_CERT OTHER_KEY TARGET_PORT USER PASSWORD

A client that names NAME gets CERT; any other name, or none, gets
OTHER_CERT, which a client that checks NAME refuses. Prints
"READY <listener port> <proxy port>" when both listen on 127.0.0.1, then
"SNI <name>" ("SNI -" without one) for every handshake. Ends, and stops the
proxy, when its input is closed.
"""
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

TINYPROXY = "/usr/bin/tinyproxy"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("tinyproxy ended with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("tinyproxy does not listen on %d" % port)


def relay(tls, target_port):
    """Pumps bytes between the TLS session and the target until either side
    closes."""
    try:
        plain = socket.create_connection(("127.0.0.1", target_port), timeout=30)
    except OSError:
        tls.close()
        return
    try:
        while True:
            if tls.pending() == 0:
                readable, _, _ = select.select([tls, plain], [], [], 60)
                if not readable:
                    return
            else:
                readable = [tls]
            if tls in readable:
                data = tls.recv(65536)
                if not data:
                    return
                plain.sendall(data)
            if plain in readable:
                data = plain.recv(65536)
                if not data:
                    return
                tls.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        for s in (tls, plain):
            try:
                s.close()
            except OSError:
                pass


def serve(listener, name, right, other, target_port, lock):
    def choose(sslobj, server_name, _ctx):
        with lock:
            print("SNI %s" % (server_name or "-"), flush=True)
        sslobj.context = right if server_name == name else other

    other.sni_callback = choose
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.settimeout(30)
        try:
            tls = other.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        tls.settimeout(None)
        threading.Thread(target=relay, args=(tls, target_port), daemon=True).start()


def main():
    name, cert, key, other_cert, other_key, target_port, user, password = sys.argv[1:9]
    right = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    right.load_cert_chain(cert, key)
    other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    other.load_cert_chain(other_cert, other_key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    lock = threading.Lock()
    threading.Thread(target=serve, args=(listener, name, right, other, int(target_port), lock),
                     daemon=True).start()

    work = tempfile.mkdtemp(prefix="lx-sni-proxy-")
    os.chmod(work, 0o755)
    proxy_port = free_port()
    conf = os.path.join(work, "tinyproxy.conf")
    lines = ["Port %d" % proxy_port, "Listen 127.0.0.1", "Timeout 60", "MaxClients 50", "LogLevel Info",
             "Allow 127.0.0.1", "DisableViaHeader Yes", "BasicAuth %s %s" % (user, password),
             "ConnectPort %d" % port]
    if os.geteuid() == 0:
        lines += ["User nobody", "Group nogroup"]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(conf, 0o644)
    log = open(os.path.join(work, "tinyproxy.out"), "w")
    proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdout=log, stderr=subprocess.STDOUT, cwd=work)
    try:
        wait_port(proxy_port, proc)
        with lock:
            print("READY %d %d" % (port, proxy_port), flush=True)
        # Until the test closes our input.
        while sys.stdin.readline():
            pass
    finally:
        listener.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
