"""The pytest fixtures of lx_pytest against the servers they describe: every
login method of pg_hba reaches the server, and the proxies carry an
SSLRequest."""

import base64
import os
import socket
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
pytest_plugins = ["lx_pytest"]

SSL_REQUEST = struct.pack("!ii", 8, 80877103)


def _connect(host, port):
    return socket.create_connection((host, port), timeout=10)


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def _startup(s, user, database):
    body = struct.pack("!i", 196608)
    for k, v in (("user", user), ("database", database)):
        body += k.encode() + b"\0" + v.encode() + b"\0"
    body += b"\0"
    s.sendall(struct.pack("!i", len(body) + 4) + body)
    kind = _recv_exact(s, 1)
    length = struct.unpack("!i", _recv_exact(s, 4))[0]
    return kind, _recv_exact(s, length - 4)


@pytest.mark.parametrize("host_key", ["host", "host6"])
def test_ssl_request_is_answered(pg_server, host_key):
    host = pg_server[host_key]
    if not host and os.environ.get("LX_ALLOW_SKIP", "0") != "0":
        pytest.skip("no IPv6 loopback")
    assert host, "no address for " + host_key
    for port in (pg_server["port"], pg_server["ecdsa_port"]):
        with _connect(host, port) as s:
            s.sendall(SSL_REQUEST)
            assert s.recv(1) == b"S"


# The first authentication request of each role (AuthenticationOk 0,
# cleartext 3, MD5 5, SASL 10).
@pytest.mark.parametrize("role,code", [("trust", 0), ("password", 3), ("md5", 5), ("scram", 10), ("admin", 10)])
def test_roles_log_in_with_their_method(pg_server, role, code):
    with _connect(pg_server["host"], pg_server["port"]) as s:
        kind, body = _startup(s, pg_server["roles"][role]["name"], pg_server["databases"]["utf8"])
        assert kind == b"R"
        assert struct.unpack("!i", body[:4])[0] == code


def test_cert_role_needs_tls(pg_server):
    with _connect(pg_server["host"], pg_server["port"]) as s:
        kind, body = _startup(s, pg_server["roles"]["cert"]["name"], pg_server["databases"]["latin1"])
        assert kind == b"E"
        assert b"no encryption" in body


def test_certificate_files_exist(pg_server):
    for key in ("ca", "server_cert", "ecdsa_cert", "client_cert", "client_key"):
        assert os.path.isfile(pg_server["ssl"][key]), key


def test_http_proxy_carries_an_ssl_request(pg_server, proxies):
    http = proxies["http"]
    cred = base64.b64encode(("%s:%s" % (http["user"], http["password"])).encode()).decode()
    with _connect(http["host"], http["port"]) as s:
        s.sendall(("CONNECT 127.0.0.1:%d HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n"
                   % (pg_server["port"], cred)).encode())
        reply = b""
        while not reply.endswith(b"\r\n\r\n"):
            reply += s.recv(1)
        assert reply.startswith(b"HTTP/1.0 200")
        s.sendall(SSL_REQUEST)
        assert s.recv(1) == b"S"


def test_socks5_proxy_with_login_carries_an_ssl_request(pg_server, proxies):
    auth = proxies["socks_auth"]
    if not auth["port"] and os.environ.get("LX_ALLOW_SKIP", "0") != "0":
        pytest.skip("no SOCKS proxy with login (needs root)")
    assert auth["port"], "no SOCKS proxy with login (needs root)"
    user, password = auth["user"].encode(), auth["password"].encode()
    with _connect(auth["host"], auth["port"]) as s:
        s.sendall(b"\x05\x01\x02")
        assert _recv_exact(s, 2) == b"\x05\x02"
        s.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
        assert _recv_exact(s, 2) == b"\x01\x00"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", pg_server["port"]))
        assert _recv_exact(s, 10)[:2] == b"\x05\x00"
        s.sendall(SSL_REQUEST)
        assert s.recv(1) == b"S"


def test_environment_holds_the_flattened_state(pg_server):
    assert os.environ["LX_PG_PORT"] == str(pg_server["port"])
    assert os.environ["LX_PG_ROLES_SCRAM_NAME"] == "lx_scram"
