#!/usr/bin/env python3
"""The scripted PostgreSQL server of tests/support/pgpeer.py with floods
that no real server sends: replies too large to hand over as hex on the
command line.

    hostile_peer.py [--flood-after-login FLOOD] [pgpeer options]

Everything pgpeer.py does, plus statements of the form "flood FLOOD",
answered with the flood and then CommandComplete (and ReadyForQuery for a
simple query). The extended query protocol is served for two kinds of
statement: "rows:N" (one text column v, values v1 .. vN) and "flood FLOOD";
any other text completes without rows. With --flood-after-login the flood
comes right after AuthenticationOk, before the start-up's ParameterStatus
and BackendKeyData. FLOOD is one of (words separated by blanks: a colon in a statement's text
would be a parameter marker)

    notices N W    N NoticeResponse messages, each with a text of W bytes
    params N       N ParameterStatus messages with N different names
    error N        one ErrorResponse whose message text has N bytes (sent in
                   pieces as the client takes them)
    columns N      a RowDescription of N text columns (a server sends at most
                   1664), then one DataRow
    claim T N      a message of type T whose length field says N bytes; then
                   the peer waits for the client to close the link
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pgpeer  # noqa: E402

FLOOD_AFTER_LOGIN = None

# What goes out in one send while a flood is written.
CHUNK = 1 << 20


class HostilePeer(pgpeer.Peer):
    def login(self, user):
        ok = super().login(user)
        if ok and FLOOD_AFTER_LOGIN:
            self.flood(FLOOD_AFTER_LOGIN)
        return ok

    def answer(self, text):
        if text.startswith("flood "):
            if self.flood(text[len("flood "):]):
                self.send(self.complete("SELECT 0") + self.ready())
            return
        super().answer(text)

    def extended(self, kind, body):
        text_cols = [("v", 25)]
        if kind == b"P":
            self.parsed = body.split(b"\0", 2)[1].decode(errors="replace")
            self.send(self.msg(b"1"))
        elif kind == b"D":
            described = self.row_desc(text_cols) if self.parsed.startswith("rows:") else self.msg(b"n")
            self.send(self.msg(b"t", struct.pack("!h", 0)) + described)
        elif kind == b"B":
            self.send(self.msg(b"2"))
        elif kind == b"E":
            if self.parsed.startswith("rows:"):
                n = int(self.parsed[len("rows:"):])
                self.send(b"".join(self.data_row([b"v%d" % i]) for i in range(1, n + 1)) +
                          self.complete("SELECT %d" % n))
            elif self.parsed.startswith("flood "):
                if self.flood(self.parsed[len("flood "):], extended=True):
                    self.send(self.complete("SELECT 0"))
            else:
                self.send(self.complete("SELECT 0"))
        elif kind == b"C":
            self.send(self.msg(b"3"))
        elif kind == b"S":
            self.send(self.ready())

    def notice(self, text):
        return self.msg(b"N", b"SNOTICE\0VNOTICE\0C00000\0M" + text + b"\0\0")

    def flood(self, flood_text, extended=False):
        """Sends the flood; False when nothing is to follow it (in the
        extended protocol the ReadyForQuery comes with the Sync)."""
        parts = flood_text.split()
        kind = parts[0]
        if kind == "notices":
            count, width = int(parts[1]), int(parts[2])
            one = self.notice(b"n" * width)
            per = max(1, CHUNK // len(one))
            sent = 0
            while sent < count:
                n = min(per, count - sent)
                self.send(one * n)
                sent += n
            return True
        if kind == "params":
            count = int(parts[1])
            batch = []
            for i in range(count):
                batch.append(self.msg(b"S", b"lx_param_%d\0v%d\0" % (i, i)))
                if len(batch) == 4096:
                    self.send(b"".join(batch))
                    batch = []
            self.send(b"".join(batch))
            return True
        if kind == "error":
            size = int(parts[1])
            head = b"SERROR\0VERROR\0C22000\0M"
            body_len = len(head) + size + 2
            self.send(b"E" + struct.pack("!i", body_len + 4) + head)
            left = size
            piece = b"e" * CHUNK
            while left > 0:
                n = min(left, CHUNK)
                self.send(piece[:n])
                left -= n
            self.send(b"\0\0" + (b"" if extended else self.ready()))
            return False
        if kind == "columns":
            count = int(parts[1])
            self.send(self.row_desc([("c%d" % i, 25) for i in range(count)]) +
                      self.data_row([b"1"] * count))
            return True
        if kind == "claim":
            self.send(parts[1].encode() + struct.pack("!i", int(parts[2])) + b"x" * 64)
            self.drain()
            return False
        raise RuntimeError("unknown flood " + flood_text)


def main():
    global FLOOD_AFTER_LOGIN
    argv = sys.argv[1:]
    if "--flood-after-login" in argv:
        i = argv.index("--flood-after-login")
        FLOOD_AFTER_LOGIN = argv[i + 1]
        del argv[i:i + 2]
    # Extended-protocol messages go to HostilePeer.extended.
    if "--describe-params" not in argv:
        argv += ["--describe-params", "0"]
    sys.argv[1:] = argv
    pgpeer.Peer = HostilePeer
    return pgpeer.main()


if __name__ == "__main__":
    sys.exit(main())
