"""A hostile server: floods of notices and run-time parameters, texts and
descriptions larger than any server sends. Each costs the client a bounded
amount of memory and time, and ends either in step (the session goes on)
or with an OperationalError and a broken link, never with the process
growing without end.

The server is the scripted peer (tests/support/pgpeer.py) with the floods
of hostile_peer.py; the client runs in a child process where its peak
resident memory and its CPU time are measured.
"""
import os
import subprocess
import sys

import pytest

from childrun import UNDER_ASAN, run_child

import postgresql

HERE = os.path.dirname(os.path.abspath(__file__))


class HostilePeer:
    def __init__(self, *options):
        # The peer is no part of what is tested: it runs without the
        # sanitizer runtime that the tests of the sanitizer build preload.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_peer.py"), *options],
                                     stdout=subprocess.PIPE, text=True, env=env)
        first = self.proc.stdout.readline().strip()
        assert first.startswith("PORT "), first
        self.port = int(first[5:])

    def keys(self):
        return {"host": "127.0.0.1", "port": self.port, "user": "lee", "database": "d"}

    def close(self):
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def peer_factory():
    peers = []

    def make(*options):
        p = HostilePeer(*options)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.close()


def check_peak(result, bound_mib):
    """The growth of the child's peak resident memory over its baseline."""
    grown = result["peak_mib"] - result["base_mib"]
    if not UNDER_ASAN:
        assert grown < bound_mib, f"peak grew by {grown:.0f} MiB (bound {bound_mib} MiB)"


# ---- floods that the client reads to their end, in step

FLOODS_IN_STEP = [
    # 200,000 notices of 1000 bytes (200 MB) right after the login, before
    # the start-up's own messages: nobody listens, each goes at once.
    ("notices_after_login", ["--flood-after-login", "notices 200000 1000"], None, 48),
    # The same within a statement's reply.
    ("notices_in_a_reply", [], "flood notices 200000 1000", 48),
    # 100,000 run-time parameters with different names: one entry each,
    # kept in linear time.
    ("parameters_after_login", ["--flood-after-login", "params 100000"], None, 96),
    ("parameters_in_a_reply", [], "flood params 100000", 96),
]


@pytest.mark.parametrize("name, options, query, bound_mib", FLOODS_IN_STEP, ids=[c[0] for c in FLOODS_IN_STEP])
def test_floods_cost_bounded_memory_and_leave_the_session_in_step(peer_factory, name, options, query, bound_mib):
    peer = peer_factory(*options)
    result = run_child('''
        import time
        reset_peak()
        base = resident_mib()
        start = time.monotonic()
        c = postgresql.connect(**KEYS)
        cur = c.cursor()
        if ARGS["query"]:
            cur.execute(ARGS["query"])
        cur.execute("rows:3")
        rows = cur.fetchall()
        elapsed = time.monotonic() - start
        c.close()
        report(peak_mib=peak_mib(), base_mib=base, rows=len(rows), cpu=cpu_seconds(), elapsed=elapsed)
    ''', keys=peer.keys(), args={"query": query})
    assert result["rows"] == 3
    check_peak(result, bound_mib)
    # Linear handling: 100,000 parameters took more than 120 s of CPU when
    # each one was looked for among all before.
    assert result["elapsed"] < 60, result


def test_an_error_text_of_200_mb_is_cut_and_the_session_goes_on(peer_factory):
    peer = peer_factory()
    result = run_child('''
        c = postgresql.connect(**KEYS)
        cur = c.cursor()
        reset_peak()
        base = resident_mib()
        try:
            cur.execute("flood error 200000000")
            raise AssertionError("no error")
        except postgresql.OperationalError as e:
            text = str(e)
        cur.execute("rows:2")
        rows = cur.fetchall()
        report(peak_mib=peak_mib(), base_mib=base, length=len(text), tail=text[-20:], rows=len(rows))
    ''', keys=peer.keys())
    # Kept: the first MiB of the message, marked as cut.
    assert 1024 * 1024 <= result["length"] <= 1024 * 1024 + 64, result
    assert result["tail"].endswith("eee..."), result
    assert result["rows"] == 2
    check_peak(result, 48)


BROKEN_REPLIES = [
    # More columns than a target list may have.
    ("row_description_of_2000_columns", "flood columns 2000", "Invalid column count in server message 'T': 2000"),
    # Lengths that no such message has: refused as they are framed, before
    # anything is read or kept.
    ("row_description_claiming_a_gigabyte", "flood claim T 1000000000", "Invalid length in server message 'T'"),
    ("parameter_status_claiming_a_gigabyte", "flood claim S 1000000000", "Invalid length in server message 'S'"),
    ("notification_claiming_a_gigabyte", "flood claim A 1000000000", "Invalid length in server message 'A'"),
    ("command_complete_claiming_2_gib", "flood claim C 2147483647", "Invalid length in server message 'C'"),
]


@pytest.mark.parametrize("name, query, message", BROKEN_REPLIES, ids=[c[0] for c in BROKEN_REPLIES])
def test_replies_beyond_any_server_break_the_link_at_once(peer_factory, name, query, message):
    peer = peer_factory()
    c = postgresql.connect(**peer.keys())
    cur = c.cursor()
    with pytest.raises(postgresql.OperationalError, match=message):
        cur.execute(query)
    # The link is gone: nothing of that reply can be taken for the next one.
    with pytest.raises(postgresql.OperationalError):
        cur.execute("rows:1")
    c.close()
