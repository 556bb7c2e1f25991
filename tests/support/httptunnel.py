#!/usr/bin/env python3
"""The tunnel script of the HTTP tunnel transport, for the tests.

Every request names an action in its query ("a"):

  c  connect: opens the TCP link to server "s", port "p" for the client id
     "id" and holds the request until the link ends or the client goes;
  t  test: "OK:" + relay port + "\\n" + keep-alive period (seconds) + "\\n"
     once the link of "s", "p" and "id" is open, else "ER:" + why;
  r  read: "OK:" + the bytes the server sent (waits for the first one);
  w  write: the POST body goes to the server; "OK:";
  s  wait: "OK:" when the server sent bytes that wait unread, else "NO:";
  l  keep alive: "OK:";
  x  close: ends the link; "OK:".

Every request but "c" and "t" names its link by "port", the relay port of
the test reply. A link without requests for longer than its period is
closed. Only loopback targets on the ports given with --allow-port are
opened.

Test helpers: a path containing "/period/N/" gives the links opened through
it a keep-alive period of N seconds (default 60); a path under "/auth/"
asks for the Basic credentials given with --user and --password; the path
"/_stats" answers JSON with the actions each relay port received.

  httptunnel.py --port P [--tls-port Q --cert C --key K] --allow-port N ...
"""

import argparse
import base64
import hmac
import http.server
import json
import random
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

DEFAULT_PERIOD = 60
MAX_READ = 1 << 20


class Link:
    def __init__(self, link_id, sock, relay_port, period):
        self.id = link_id
        self.sock = sock
        self.port = relay_port
        self.period = period
        self.last = time.monotonic()
        self.busy = 0
        self.closed = threading.Event()
        self.counts = {}
        self.lock = threading.Lock()

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            try:
                self.sock.close()
            except OSError:
                pass


class Tunnel:
    def __init__(self, allowed_ports, user, password):
        self.allowed_ports = set(allowed_ports)
        self.user = user
        self.password = password
        self.lock = threading.Lock()
        self.by_port = {}
        self.by_id = {}
        self.history = {}
        threading.Thread(target=self._reaper, daemon=True).start()

    def _reaper(self):
        while True:
            time.sleep(0.2)
            now = time.monotonic()
            with self.lock:
                links = list(self.by_port.values())
            for link in links:
                if not link.closed.is_set() and link.busy == 0 and now - link.last > link.period:
                    self.drop(link)

    def drop(self, link):
        link.close()
        with self.lock:
            self.by_port.pop(link.port, None)
            if self.by_id.get(link.id) is link:
                del self.by_id[link.id]

    def open(self, host, port, link_id, period):
        if host not in ("127.0.0.1", "::1", "localhost") or port not in self.allowed_ports:
            raise ValueError("target not allowed")
        sock = socket.create_connection((host, port), timeout=10)
        sock.settimeout(None)
        with self.lock:
            relay = random.randint(20000, 60000)
            while relay in self.by_port or relay in self.history:
                relay = random.randint(20000, 60000)
            link = Link(link_id, sock, relay, period)
            old = self.by_id.get(link_id)
            self.by_port[relay] = link
            self.by_id[link_id] = link
            self.history[relay] = link.counts
        if old:
            self.drop(old)
        return link

    def count(self, relay, action):
        with self.lock:
            counts = self.history.get(relay)
            if counts is not None:
                counts[action] = counts.get(action, 0) + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lxtunnel"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def reply(self, body, status=200, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass

    def do_GET(self):
        self.handle_action(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = b""
        while len(body) < length:
            chunk = self.rfile.read(length - len(body))
            if not chunk:
                break
            body += chunk
        self.handle_action(body)

    def authorized(self):
        tunnel = self.server.tunnel
        expected = "Basic " + base64.b64encode(("%s:%s" % (tunnel.user, tunnel.password)).encode()).decode()
        return hmac.compare_digest(self.headers.get("Authorization", ""), expected)

    def handle_action(self, body):
        tunnel = self.server.tunnel
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_stats"):
            with tunnel.lock:
                stats = {str(k): dict(v) for k, v in tunnel.history.items()}
            return self.reply(json.dumps(stats).encode())
        if url.path.startswith("/_redirect"):
            target = dict(urllib.parse.parse_qsl(url.query)).get("to", "/")
            return self.reply(b"", 302, [("Location", target)])
        if url.path.startswith("/auth/") and not self.authorized():
            return self.reply(b"", 401, [("WWW-Authenticate", 'Basic realm="tunnel"')])
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        action = query.get("a", "")
        m = re.search(r"/period/(\d+)/", url.path)
        period = int(m.group(1)) if m else DEFAULT_PERIOD
        try:
            relay = int(query.get("port", "0"))
        except ValueError:
            relay = 0
        if action == "c":
            return self.connect(query, period)
        if action == "t":
            with tunnel.lock:
                link = tunnel.by_id.get(query.get("id", ""))
            if not link or link.closed.is_set():
                return self.reply(b"ER:no connection yet")
            tunnel.count(link.port, "t")
            return self.reply(b"OK:%d\n%d\n" % (link.port, link.period))
        with tunnel.lock:
            link = tunnel.by_port.get(relay)
        tunnel.count(relay, action)
        if not link or link.closed.is_set():
            return self.reply(b"ER:no such connection")
        link.last = time.monotonic()
        link.busy += 1
        try:
            self.relay(tunnel, link, action, body)
        finally:
            link.busy -= 1
            link.last = time.monotonic()

    def connect(self, query, period):
        tunnel = self.server.tunnel
        try:
            link = tunnel.open(query.get("s", ""), int(query.get("p", "0")), query.get("id", ""), period)
        except (OSError, ValueError) as e:
            return self.reply(("ER:%s" % e).encode())
        tunnel.count(link.port, "c")
        # Held while the link lives or until the client goes away.
        while not link.closed.wait(0.25):
            readable, _, _ = select.select([self.connection], [], [], 0)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        break
                except (OSError, ValueError):
                    break
        self.reply(b"OK:")

    def relay(self, tunnel, link, action, body):
        if action == "w":
            try:
                link.sock.sendall(body)
            except OSError as e:
                tunnel.drop(link)
                return self.reply(("ER:%s" % e).encode())
            return self.reply(b"OK:")
        if action == "r":
            data = b""
            try:
                readable, _, _ = select.select([link.sock], [], [], 60)
                while readable and len(data) < MAX_READ:
                    chunk = link.sock.recv(MAX_READ - len(data))
                    if not chunk:
                        if not data:
                            tunnel.drop(link)
                            return self.reply(b"ER:the server closed the connection")
                        break
                    data += chunk
                    readable, _, _ = select.select([link.sock], [], [], 0)
            except (OSError, ValueError) as e:
                tunnel.drop(link)
                return self.reply(("ER:%s" % e).encode())
            return self.reply(b"OK:" + data)
        if action == "s":
            try:
                readable, _, _ = select.select([link.sock], [], [], 5)
            except (OSError, ValueError):
                readable = []
            return self.reply(b"OK:" if readable else b"NO:")
        if action == "l":
            return self.reply(b"OK:")
        if action == "x":
            tunnel.drop(link)
            return self.reply(b"OK:")
        return self.reply(b"ER:unknown action")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--allow-port", type=int, action="append", default=[])
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    tunnel = Tunnel(args.allow_port, args.user, args.password)
    servers = []
    plain = Server(("127.0.0.1", args.port), Handler)
    plain.tunnel = tunnel
    servers.append(plain)
    if args.tls_port:
        tls = Server(("127.0.0.1", args.tls_port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
        tls.tunnel = tunnel
        servers.append(tls)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
