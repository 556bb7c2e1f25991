#!/usr/bin/env python3
"""A scripted PostgreSQL server for what no current server does: crypt
logins, protocol 2.0, hand-made errors and notices, hostile replies.

    pgpeer.py [options]

Listens on 127.0.0.1, prints "PORT <n>", serves one connection and ends when
the client closes it (or after 30 s). What it saw is printed as lines:

    SSLREQUEST                 the client asked for TLS
    STARTUP <proto> <hex>      the start-up packet after its length
    PASSWORD ok|bad <hex>      a password answer and whether it was right
    SASL <mechanism> <client-first-message>
    SASLFINAL ok|bad <client-final-message>
    QUERY <text>               (its first 200 characters)
    TERMINATE
    AFTER-TERMINATE N          bytes that followed the Terminate message

Options:
    --proto 3|2        protocol of the start-up the peer expects (3)
    --auth METHOD      trust, cleartext, crypt, md5, scram, sspi (NTLMSSP,
                       users from NTLM_USER_FILE), sasl-unknown, close
                       (closes at once) (trust)
    --user NAME        the user for md5 (the start-up's user by default)
    --password PW      the password the login checks
    --salt TEXT        crypt: the 2-character salt (ab); md5: 4 bytes as hex
    --mechanisms LIST  scram: comma-separated mechanism list
                       (SCRAM-SHA-256-PLUS,SCRAM-SHA-256)
    --scram ATTACK     scram misbehaviour: bad-nonce, bad-signature,
                       skip-final (AuthenticationOk instead of SASLFinal),
                       final-code (code 11 where 12 is due), error-final,
                       slow-iterations (an iteration count of 10^9),
                       huge-length (a SASL message that claims 2^31-1 bytes
                       and sends 30, then the peer waits)
    --ssl-reply HEX    answer to an SSL request (4e, "N")
    --startup-reply HEX  sent instead of a login; then the peer waits
    --version TEXT     the answer to SELECT VERSION()
    --tls CERT KEY     answer an SSL request with "S" and TLS with this
                       certificate (a -PLUS login then checks the client's
                       tls-server-end-point binding against it)
    --connections N    serve N connections one after the other (1)
    --drip-ms N        after the start-up packet, every byte is sent alone,
                       N milliseconds after the one before
    --appname-42704    a start-up with application_name fails after the
                       login with FATAL 42704, as servers before 9.0 do
    --always-42704     every start-up fails that way

    --no-lo-truncate   the large-object function list lacks lo_truncate
    --refuse-v3        a 3.0 start-up gets the 2.0 error of a server that
                       speaks 2.0 only, and the link is closed
    --describe-params N  answer Parse, Describe, Bind, Execute, Close and
                       Sync; every statement has N int4 parameters (printed:
                       PARSE <text>, BIND)
    --param NAME=VALUE one more ParameterStatus after the login (3.0; may be
                       given more than once)

Transactions: BEGIN, COMMIT, ROLLBACK [TO ...], SAVEPOINT, RELEASE and SET get
their own command tags; "error" inside a transaction fails it, and COMMIT of
a failed one answers ROLLBACK; the 3.0 ReadyForQuery carries the status.

Queries: "SELECT VERSION()" gets one row; "raw:<hex>" gets the bytes given,
verbatim; "notice" gets two notices and the end of the statement; "error"
gets an error; "" an empty-query answer; any other text CommandComplete.

Rows (both protocols; a text may hold several statements separated by ";"):
    rows:N[:W]        N rows of (i int4, v text): v is "v<i>", or W times "x"
                      when W is given, NULL for every third row
    rowserr:N         like rows:N, but an error after half of the rows
    SELECT id, name AS nm FROM items ...   one row (1, 'first'); the
                      field information query ("select pa.attname, ...")
                      gets the rows of items (id serial key, name not null)
    nine              one row of nine int4 columns 1..9, the ninth NULL,
                      the second an empty text
    DECLARE c CURSOR [WITH HOLD ]FOR <rows query>   opens cursor c
    FETCH FORWARD n FROM c / FETCH ALL FROM c / CLOSE c
    COPY ... FROM STDIN   copy-in; the data lines are counted (also as an
                      extended-query statement, with --describe-params 0)
    select proname, oid from pg_catalog.pg_proc ...   the large-object
                      function OIDs
Function calls (FunctionCall, both protocols) run the large-object functions
on objects held in memory; function 99999 answers twice the bytes its second
argument asks for, 99998 an integer of 3 bytes.

Lines printed besides those above:
    COPY <lines>               a copy-in ended with that many data lines
    COPYDATA <n> <head> <tail> its CopyData messages (protocol 3.0; the data
                               of a 2.0 copy counts as one), and the first
                               64 and last 32 bytes of the data as hex
    COPYFAIL <message>         the client failed the copy (then an error)
    FUNCTION <oid> <args>      a function call
"""

import re

import argparse
import base64
import binascii
import hashlib
import hmac
import socket
import ssl
import struct
import time
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402  (deprecated, still in Python 3.11)


LO_FUNCTIONS = [("lo_open", 952), ("lo_close", 953), ("loread", 954), ("lowrite", 955), ("lo_lseek", 956),
                ("lo_creat", 957), ("lo_tell", 958), ("lo_unlink", 964), ("lo_truncate", 1004), ("lo_create", 715)]


def out(line):
    try:
        print(line, flush=True)
    except BrokenPipeError:
        pass  # the test stopped listening


class Peer:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.v2 = args.proto == "2"
        self.buf = b""
        self.cursors = {}
        self.objects = {}
        self.fds = {}
        self.next_oid = 16000
        self.next_fd = 0
        self.dripping = False
        self.tx = "I"  # transaction status: I, T, or E after an error in T
        self.parsed = ""  # the text of the last Parse

    # ---- raw I/O
    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recv_cstring(self):
        while b"\0" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        i = self.buf.index(b"\0")
        data, self.buf = self.buf[:i], self.buf[i + 1:]
        return data

    def send(self, data):
        if self.dripping and self.args.drip_ms:
            for i in range(len(data)):
                time.sleep(self.args.drip_ms / 1000.0)
                self.conn.sendall(data[i:i + 1])
            return
        self.conn.sendall(data)

    # ---- messages
    def msg(self, kind, body=b""):
        if self.v2:
            return kind + body
        return kind + struct.pack("!i", len(body) + 4) + body

    def auth(self, code, extra=b""):
        return self.msg(b"R", struct.pack("!i", code) + extra)

    def read_packet(self):
        (length,) = struct.unpack("!i", self.recv_exact(4))
        return self.recv_exact(length - 4)

    def read_message(self):
        """A frontend message: (type, body)."""
        kind = self.recv_exact(1)
        if self.v2:
            if kind == b"Q":
                return kind, self.recv_cstring()
            if kind == b"F":
                self.recv_cstring()
                oid, nargs = struct.unpack("!ii", self.recv_exact(8))
                args = []
                for _ in range(nargs):
                    (n,) = struct.unpack("!i", self.recv_exact(4))
                    args.append(None if n < 0 else self.recv_exact(n))
                return kind, (oid, args)
            return kind, b""
        (length,) = struct.unpack("!i", self.recv_exact(4))
        return kind, self.recv_exact(length - 4)

    def read_password(self):
        if self.v2:
            return self.read_packet()
        kind, body = self.read_message()
        if kind != b"p":
            raise RuntimeError("expected a password message, got %r" % kind)
        return body

    def error(self, severity, code, message):
        if self.v2:
            return b"E" + ("%s:  %s\n" % (severity, message)).encode() + b"\0"
        fields = b"S" + severity.encode() + b"\0" + b"V" + severity.encode() + b"\0" + \
            b"C" + code.encode() + b"\0" + b"M" + message.encode() + b"\0" + b"\0"
        return self.msg(b"E", fields)

    def ready(self):
        return self.msg(b"Z", b"" if self.v2 else self.tx.encode())

    # ---- login
    def run(self):
        packet = self.read_packet()
        if struct.unpack("!i", packet[:4])[0] == 80877103:
            out("SSLREQUEST")
            if self.args.tls:
                self.send(b"S")
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(self.args.tls[0], self.args.tls[1])
                self.conn = ctx.wrap_socket(self.conn, server_side=True)
            else:
                self.send(binascii.unhexlify(self.args.ssl_reply))
            packet = self.read_packet()
        (version,) = struct.unpack("!i", packet[:4])
        out("STARTUP %d %s" % (version >> 16, binascii.hexlify(packet).decode()))
        self.dripping = True
        if self.args.refuse_v3 and version >> 16 == 3:
            # As a server of protocol 2.0 only answers a 3.0 start-up.
            self.send(b"EFATAL:  unsupported frontend protocol 3.0: server supports 1.0 to 2.0\n\0")
            return
        if self.args.startup_reply:
            self.send(binascii.unhexlify(self.args.startup_reply))
            self.drain()
            return
        user = self.startup_user(packet)
        if not self.login(user):
            return
        if self.args.always_42704 or (self.args.appname_42704 and b"application_name\0" in packet):
            self.send(self.error("FATAL", "42704", 'unrecognized configuration parameter "application_name"'))
            self.drain()
            return
        if not self.v2:
            params = [("server_version", "9.6.24"), ("client_encoding", "UTF8"),
                      ("DateStyle", "ISO, MDY"), ("integer_datetimes", "on")]
            params += [tuple(p.split("=", 1)) for p in self.args.param]
            for name, value in params:
                self.send(self.msg(b"S", name.encode() + b"\0" + value.encode() + b"\0"))
        self.send(self.msg(b"K", struct.pack("!ii", 4242, 777)) + self.ready())
        self.queries()

    def startup_user(self, packet):
        if self.v2:
            return packet[4 + 64:4 + 64 + 32].rstrip(b"\0").decode()
        parts = packet[4:].split(b"\0")
        pairs = dict(zip(parts[0::2], parts[1::2]))
        return pairs.get(b"user", b"").decode()

    def login(self, user):
        method = self.args.auth
        password = self.args.password.encode()
        if method == "trust":
            self.send(self.auth(0))
            return True
        if method == "close":
            return False
        if method == "cleartext":
            self.send(self.auth(3))
            return self.check_password(self.read_password(), password + b"\0")
        if method == "crypt":
            salt = self.args.salt or "ab"
            self.send(self.auth(4, salt.encode()))
            expected = crypt.crypt(self.args.password, salt).encode() + b"\0"
            return self.check_password(self.read_password(), expected)
        if method == "md5":
            salt = binascii.unhexlify(self.args.salt or "01020304")
            self.send(self.auth(5, salt))
            name = (self.args.user or user).encode()
            inner = hashlib.md5(password + name).hexdigest().encode()
            expected = b"md5" + hashlib.md5(inner + salt).hexdigest().encode() + b"\0"
            return self.check_password(self.read_password(), expected)
        if method == "sasl-unknown":
            self.send(self.auth(10, b"FOO-MECH\0\0"))
            self.drain()
            return False
        if method == "scram":
            return self.scram(password)
        if method == "sspi":
            return self.sspi()
        raise RuntimeError("unknown method " + method)

    def check_password(self, got, expected):
        ok = got == expected
        out("PASSWORD %s %s" % ("ok" if ok else "bad", binascii.hexlify(got).decode()))
        if ok:
            self.send(self.auth(0))
        else:
            self.send(self.error("FATAL", "28P01", "password authentication failed"))
            self.drain()
        return ok

    def scram(self, password):
        mechanisms = self.args.mechanisms.split(",")
        self.send(self.auth(10, b"".join(m.encode() + b"\0" for m in mechanisms) + b"\0"))
        body = self.read_password()
        i = body.index(b"\0")
        mechanism = body[:i].decode()
        (length,) = struct.unpack("!i", body[i + 1:i + 5])
        client_first = body[i + 5:i + 5 + length].decode()
        out("SASL %s %s" % (mechanism, client_first))
        gs2_end = client_first.index(",", client_first.index(",") + 1) + 1
        gs2, bare = client_first[:gs2_end], client_first[gs2_end:]
        client_nonce = bare.split("r=", 1)[1]
        nonce = client_nonce + "srvNONCE1234"
        if self.args.scram == "bad-nonce":
            nonce = "XYZ" + nonce
        salt = b"pepper-salt-1234"
        iterations = 10 ** 9 if self.args.scram == "slow-iterations" else 4096
        if self.args.scram == "huge-length":
            self.send(b"R" + struct.pack("!ii", 0x7FFFFFFF, 11) + b"r=" + b"n" * 24)
            self.drain()
            return False
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(salt).decode(), iterations)
        self.send(self.auth(11, server_first.encode()))
        try:
            final = self.read_password().decode()
        except EOFError:
            out("SASLFINAL none")
            return False
        without_proof, proof = final.rsplit(",p=", 1)
        salted = hashlib.pbkdf2_hmac("sha256", password, salt, iterations)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        stored_key = hashlib.sha256(client_key).digest()
        auth_message = ",".join([bare, server_first, without_proof]).encode()
        signature = hmac.new(stored_key, auth_message, hashlib.sha256).digest()
        expected = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
        binding = gs2.encode()
        if gs2[0] == "p":
            with open(self.args.tls[0]) as f:
                der = ssl.PEM_cert_to_DER_cert(f.read())
            binding += hashlib.sha256(der).digest()
        cbind = base64.b64encode(binding).decode()
        ok = proof == expected and without_proof.startswith("c=" + cbind + ",")
        out("SASLFINAL %s %s" % ("ok" if ok else "bad", final))
        if not ok:
            self.send(self.error("FATAL", "28P01", "password authentication failed"))
            self.drain()
            return False
        server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
        server_signature = hmac.new(server_key, auth_message, hashlib.sha256).digest()
        verifier = "v=" + base64.b64encode(server_signature).decode()
        attack = self.args.scram
        if attack == "bad-signature":
            verifier = "v=" + base64.b64encode(bytes(32)).decode()
        if attack == "skip-final":
            self.send(self.auth(0))
        elif attack == "final-code":
            self.send(self.auth(11, verifier.encode()) + self.auth(0))
        elif attack == "error-final":
            self.send(self.auth(12, b"e=invalid-proof"))
        else:
            self.send(self.auth(12, verifier.encode()) + self.auth(0))
        return True

    def sspi(self):
        """AuthenticationSSPI with an NTLMSSP acceptor (NTLM_USER_FILE)."""
        import gssapi
        mech = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
        ctx = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept", mechs=[mech]))
        self.send(self.auth(9))
        while True:
            token = self.read_password()
            try:
                answer = ctx.step(token)
            except gssapi.exceptions.GSSError as e:
                out("SSPI refused %s" % str(e).replace("\n", " "))
                self.send(self.error("FATAL", "28000", "SSPI authentication failed"))
                self.drain()
                return False
            if ctx.complete:
                out("SSPI ok %s" % str(ctx.initiator_name).rstrip("\0"))
                self.send(self.auth(0))
                return True
            self.send(self.auth(8, answer or b""))

    # ---- queries
    def queries(self):
        while True:
            try:
                kind, body = self.read_message()
            except EOFError:
                return
            if kind == b"X":
                out("TERMINATE")
                # Whatever follows the Terminate up to the close.
                out("AFTER-TERMINATE %d" % (len(self.buf) + self.drain()))
                return
            if kind == b"F":
                self.function_call(body)
                continue
            if kind in (b"P", b"B", b"D", b"E", b"C", b"S", b"H") and self.args.describe_params is not None:
                self.extended(kind, body)
                continue
            if kind != b"Q":
                out("MESSAGE %s" % kind.decode(errors="replace"))
                continue
            text = body.rstrip(b"\0").decode(errors="replace")
            # Cut: the test reads these lines only at the end, and a pipe
            # holds 64 KiB.
            out("QUERY %s" % text[:200].replace("\r", "\\r").replace("\n", "\\n"))
            self.answer(text)

    def extended(self, kind, body):
        """The extended query messages, with --describe-params: every
        statement is described with that many int4 parameters and no
        columns."""
        if kind == b"P":
            sql = body.split(b"\0", 2)[1].decode(errors="replace")
            out("PARSE %s" % sql[:200].replace("\n", "\\n"))
            self.parsed = sql
            self.send(self.msg(b"1"))
        elif kind == b"D":
            n = self.args.describe_params
            self.send(self.msg(b"t", struct.pack("!h", n) + struct.pack("!i", 23) * n) + self.msg(b"n"))
        elif kind == b"C":
            self.send(self.msg(b"3"))
        elif kind == b"B":
            out("BIND")
            self.send(self.msg(b"2"))
        elif kind == b"E":
            if self.parsed.startswith("COPY "):
                self.send(self.copy_in_response(self.parsed))
                self.copy_in()
            else:
                self.send(self.complete("INSERT 0 1"))
        elif kind == b"S":
            self.send(self.ready())

    # ---- rows, cursors, COPY
    def row_desc(self, cols):
        """cols: list of (name, type oid)."""
        if self.v2:
            body = struct.pack("!h", len(cols))
            for name, oid in cols:
                body += name.encode() + b"\0" + struct.pack("!ihi", oid, -1, -1)
            return b"T" + body
        body = struct.pack("!h", len(cols))
        for name, oid in cols:
            body += name.encode() + b"\0" + struct.pack("!ihihih", 0, 0, oid, -1, -1, 0)
        return self.msg(b"T", body)

    def data_row(self, values):
        if self.v2:
            bitmap = bytearray((len(values) + 7) // 8)
            body = b""
            for i, v in enumerate(values):
                if v is not None:
                    bitmap[i // 8] |= 0x80 >> (i % 8)
                    body += struct.pack("!i", len(v) + 4) + v
            return b"D" + bytes(bitmap) + body
        body = struct.pack("!h", len(values))
        for v in values:
            body += struct.pack("!i", -1) if v is None else struct.pack("!i", len(v)) + v
        return self.msg(b"D", body)

    def complete(self, tag):
        return b"C" + tag.encode() + b"\0" if self.v2 else self.msg(b"C", tag.encode() + b"\0")

    def gen_rows(self, layout):
        parts = layout.split(":")
        n = int(parts[1])
        width = int(parts[2]) if len(parts) > 2 else None
        rows = []
        for i in range(n):
            v = None if i % 3 == 2 else (b"x" * width if width is not None else b"v%d" % i)
            rows.append([str(i).encode(), v])
        return rows

    def send_rows(self, cols, rows, tag, portal=True):
        data = (b"Pblank\0" if self.v2 and portal else b"") + self.row_desc(cols)
        chunks = [data]
        for r in rows:
            chunks.append(self.data_row(r))
        chunks.append(self.complete(tag))
        self.send(b"".join(chunks))

    def statement(self, text):
        """One statement of a multi-statement text; False when it ended the
        whole text with an error."""
        t = text.strip()
        cols2 = [("i", 23), ("v", 25)]
        m = re.match(r"DECLARE (\S+) CURSOR (WITH HOLD )?FOR (.*)$", t, re.S)
        if m:
            self.cursors[m.group(1)] = [self.gen_rows(m.group(3).strip()), 0]
            self.send(self.complete("DECLARE CURSOR"))
            return True
        m = re.match(r"FETCH (FORWARD (\d+)|ALL) FROM (\S+)$", t)
        if m:
            cur = self.cursors.get(m.group(3))
            if cur is None:
                self.send(self.error("ERROR", "34000", 'cursor "%s" does not exist' % m.group(3)))
                return False
            rows, pos = cur
            count = len(rows) - pos if m.group(1) == "ALL" else int(m.group(2))
            part = rows[pos:pos + count]
            cur[1] = pos + len(part)
            self.send_rows(cols2, part, "FETCH %d" % len(part))
            return True
        m = re.match(r"CLOSE (\S+)$", t)
        if m:
            self.cursors.pop(m.group(1), None)
            self.send(self.complete("CLOSE CURSOR"))
            return True
        if t.startswith("rows:"):
            self.send_rows(cols2, self.gen_rows(t), "SELECT")
            return True
        if t.startswith("rowserr:"):
            rows = self.gen_rows("rows:" + t.split(":")[1])
            half = len(rows) // 2
            data = (b"Pblank\0" if self.v2 else b"") + self.row_desc(cols2) + \
                b"".join(self.data_row(r) for r in rows[:half])
            self.send(data + self.error("ERROR", "22012", "division by zero"))
            return False
        if t.startswith("SELECT id, name AS nm FROM items"):
            self.send_rows([("id", 23), ("nm", 25)], [[b"1", b"first"]], "SELECT")
            return True
        if t.startswith("select pa.attname,"):
            # The field information of items (id serial primary key, name
            # text not null).
            self.send_rows([("attname", 19), ("idx", 23), ("attnotnull", 16), ("adsrc", 25),
                            ("indisprimary", 16), ("oid", 26), ("attnum", 21), ("ident", 25)],
                           [[b"id", b"0", b"t", b"nextval('items_id_seq'::regclass)", b"t", b"0", b"1", b""],
                            [b"name", b"0", b"t", None, b"f", b"0", b"2", b""]], "SELECT")
            return True
        if t == "nine":
            values = [str(i + 1).encode() for i in range(9)]
            values[1] = b""
            values[8] = None
            self.send_rows([("c%d" % i, 23) for i in range(9)], [values], "SELECT")
            return True
        if t.startswith("COPY "):
            self.send(self.copy_in_response(t))
            return self.copy_in()
        if t.startswith("select proname, oid from pg_catalog.pg_proc"):
            funcs = [(n, o) for n, o in LO_FUNCTIONS if not (self.args.no_lo_truncate and n == "lo_truncate")]
            self.send_rows([("proname", 19), ("oid", 26)],
                           [[n.encode(), str(o).encode()] for n, o in funcs], "SELECT")
            return True
        word = t.split(None, 1)[0].upper() if t else ""
        if word in ("BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET"):
            to_savepoint = re.match(r"ROLLBACK\s+TO\b", t, re.I) is not None
            if word == "BEGIN":
                self.tx = "T"
            elif to_savepoint:
                if self.tx == "E":
                    self.tx = "T"
            elif word in ("COMMIT", "ROLLBACK"):
                if self.tx == "E":
                    word = "ROLLBACK"  # a failed transaction only rolls back
                self.tx = "I"
            self.send(self.complete(word))
            return True
        self.send(self.complete("SELECT 0"))
        return True

    def copy_in_response(self, text):
        if self.v2:
            return b"G"
        return self.msg(b"G", struct.pack("!bh", 1 if text.startswith("COPY BINARY ") else 0, 0))

    def copy_in(self):
        """Reads the data of a copy-in; False when the client failed it."""
        lines = 0
        messages = 0
        data = bytearray()
        if self.v2:
            messages = 1
            while True:
                while b"\n" not in self.buf:
                    chunk = self.conn.recv(65536)
                    if not chunk:
                        raise EOFError()
                    self.buf += chunk
                i = self.buf.index(b"\n")
                line, self.buf = self.buf[:i], self.buf[i + 1:]
                data += line
                data += b"\n"
                if line == b"\\.":
                    break
                lines += 1
        else:
            while True:
                kind, body = self.read_message()
                if kind == b"d":
                    data += body
                    messages += 1
                elif kind == b"c":
                    break
                elif kind == b"f":
                    out("COPYFAIL %s" % body.rstrip(b"\0").decode(errors="replace"))
                    self.send(self.error("ERROR", "57014", "COPY from stdin failed"))
                    return False
                elif kind in (b"S", b"H"):
                    pass  # a server reads over these while it copies
                else:
                    raise RuntimeError("unexpected %r in COPY" % kind)
            lines = data.count(b"\n")
        out("COPYDATA %d %s %s" % (messages, binascii.hexlify(bytes(data[:64])).decode() or "-",
                                   binascii.hexlify(bytes(data[-32:])).decode() or "-"))
        out("COPY %d" % lines)
        self.send(self.complete("COPY %d" % lines))
        return True

    def function_call(self, body):
        if self.v2:
            oid, args = body
        else:
            (oid, nformats) = struct.unpack("!ih", body[:6])
            pos = 6 + 2 * nformats
            (nargs,) = struct.unpack("!h", body[pos:pos + 2])
            pos += 2
            args = []
            for _ in range(nargs):
                (n,) = struct.unpack("!i", body[pos:pos + 4])
                pos += 4
                args.append(None if n < 0 else body[pos:pos + n])
                pos += max(n, 0)
        out("FUNCTION %d %d" % (oid, len(args)))

        def i32(k):
            return struct.unpack("!i", args[k])[0]

        result = None
        if oid == 957:      # lo_creat
            self.next_oid += 1
            self.objects[self.next_oid] = bytearray()
            result = struct.pack("!i", self.next_oid)
        elif oid == 952:    # lo_open
            self.next_fd += 1
            self.fds[self.next_fd] = [i32(0), 0]
            result = struct.pack("!i", self.next_fd)
        elif oid == 955:    # lowrite
            obj_oid, pos = self.fds[i32(0)]
            obj = self.objects[obj_oid]
            data = args[1]
            obj[pos:pos + len(data)] = data
            self.fds[i32(0)][1] = pos + len(data)
            result = struct.pack("!i", len(data))
        elif oid == 954:    # loread
            obj_oid, pos = self.fds[i32(0)]
            data = bytes(self.objects[obj_oid][pos:pos + i32(1)])
            self.fds[i32(0)][1] = pos + len(data)
            result = data
        elif oid == 956:    # lo_lseek
            fd = self.fds[i32(0)]
            base = {0: 0, 1: fd[1], 2: len(self.objects[fd[0]])}[i32(2)]
            fd[1] = base + i32(1)
            result = struct.pack("!i", fd[1])
        elif oid == 1004:   # lo_truncate
            fd = self.fds[i32(0)]
            obj = self.objects[fd[0]]
            del obj[i32(1):]
            result = struct.pack("!i", 0)
        elif oid == 953:    # lo_close
            self.fds.pop(i32(0), None)
            result = struct.pack("!i", 0)
        elif oid == 964:    # lo_unlink
            self.objects.pop(i32(0), None)
            result = struct.pack("!i", 1)
        elif oid == 99999:
            result = b"y" * (2 * i32(1))
        elif oid == 99998:
            result = b"abc"
        if result is None:
            self.send(self.error("ERROR", "42883", "function %d does not exist" % oid) + self.ready())
            return
        if self.v2:
            self.send(b"V" + b"G" + struct.pack("!i", len(result)) + result + b"0" + self.ready())
        else:
            self.send(self.msg(b"V", struct.pack("!i", len(result)) + result) + self.ready())

    def answer(self, text):
        if text.startswith("raw:"):
            self.send(binascii.unhexlify(text[4:]))
            return
        if text == "SELECT VERSION()":
            value = self.args.version.encode()
            if self.v2:
                reply = b"P" + b"blank\0" + \
                    b"T" + struct.pack("!h", 1) + b"version\0" + struct.pack("!ihi", 25, -1, -1) + \
                    b"D" + b"\x80" + struct.pack("!i", len(value) + 4) + value + \
                    b"C" + b"SELECT\0"
            else:
                reply = self.msg(b"T", struct.pack("!h", 1) + b"version\0" +
                                 struct.pack("!ihihih", 0, 0, 25, -1, -1, 0)) + \
                    self.msg(b"D", struct.pack("!hi", 1, len(value)) + value) + \
                    self.msg(b"C", b"SELECT 1\0")
            self.send(reply + self.ready())
            return
        if text == "notice":
            if self.v2:
                reply = b"N" + b"NOTICE:  first notice\n\0" + b"N" + b"WARNING:  second\0" + b"C" + b"DO\0"
            else:
                # S is localised; V says what it is. P and L are not numbers.
                fields = b"SHINWEIS\0VNOTICE\0C00000\0Mfirst notice\0Pxx\0Lyy\0\0"
                reply = self.msg(b"N", fields) + \
                    self.msg(b"N", b"SWARNUNG\0VWARNING\0C01000\0Msecond\0\0") + \
                    self.msg(b"C", b"DO\0")
            self.send(reply + self.ready())
            return
        if text == "error":
            if self.tx == "T":
                self.tx = "E"
            if self.v2:
                reply = b"E" + b"ERROR:  boom happened\n\0"
            else:
                reply = self.msg(b"E", b"SFEHLER\0VERROR\0C42P01\0Mboom happened\0Dthe detail\0"
                                       b"Hthe hint\0P12\0L34\0Fparse.c\0Rproc\0Wctx\0qinternal\0\0")
            self.send(reply + self.ready())
            return
        if text == "":
            if self.v2:
                self.send(b"I\0" + self.ready())
            else:
                self.send(self.msg(b"I") + self.ready())
            return
        for part in text.split(";"):
            if not self.statement(part):
                break
        self.send(self.ready())

    def drain(self):
        """Waits until the client closes the link; the bytes that came."""
        count = 0
        try:
            while True:
                chunk = self.conn.recv(65536)
                if not chunk:
                    break
                count += len(chunk)
        except OSError:
            pass
        return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto", default="3", choices=["2", "3"])
    ap.add_argument("--auth", default="trust")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--salt", default="")
    ap.add_argument("--mechanisms", default="SCRAM-SHA-256-PLUS,SCRAM-SHA-256")
    ap.add_argument("--scram", default="")
    ap.add_argument("--ssl-reply", default="4e")
    ap.add_argument("--startup-reply", default="")
    ap.add_argument("--version", default="PostgreSQL 9.6.24 on x86_64-pc-linux-gnu, compiled by gcc, 64-bit")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--drip-ms", type=int, default=0)
    ap.add_argument("--appname-42704", action="store_true")
    ap.add_argument("--always-42704", action="store_true")
    ap.add_argument("--no-lo-truncate", action="store_true")
    ap.add_argument("--refuse-v3", action="store_true")
    ap.add_argument("--describe-params", type=int, default=None)
    ap.add_argument("--param", action="append", default=[])
    args = ap.parse_args()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(30)
    out("PORT %d" % srv.getsockname()[1])
    for _ in range(args.connections):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            out("ERROR no connection")
            return 1
        conn.settimeout(30)
        peer = Peer(conn, args)
        try:
            peer.run()
        except (EOFError, ConnectionError, socket.timeout, ssl.SSLError):
            pass
        finally:
            peer.conn.close()
    out("END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
