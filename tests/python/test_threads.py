"""Python threads and signals around the module's waits: the interpreter lock
is released while the module waits on the server, on a lock or for a
connect, so other threads run meanwhile (and a program whose threads wait on
each other through the server completes); threads that share one connection
never mix their answers; a signal handler that raises during a wait (Ctrl-C)
cancels the running statement and its exception is what the call raises,
with the connection still usable."""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import postgresql

# Bounds of the waits below: generous, for loaded machines and the sanitizer
# build; the module needs a fraction of each.
PROMPT = 3.0
LIMIT = 60.0


@pytest.fixture
def table(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    cur.execute("DROP TABLE IF EXISTS lx_thread_rows")
    cur.execute("CREATE TABLE lx_thread_rows (id int PRIMARY KEY, v int)")
    cur.execute("INSERT INTO lx_thread_rows VALUES (1, 0)")
    yield c
    cur.execute("DROP TABLE IF EXISTS lx_thread_rows")
    c.close()


def test_threads_that_wait_on_each_other_through_a_row_lock_complete(pg_keys, table):
    # A holds the row lock; B's update waits for it on the server. B must not
    # keep A from running its commit.
    a = postgresql.connect(**pg_keys)
    b = postgresql.connect(**pg_keys)
    a.autocommit = False
    b.autocommit = False
    order = []
    a.cursor().execute("UPDATE lx_thread_rows SET v = v + 1 WHERE id = 1")

    def run_b():
        b.cursor().execute("UPDATE lx_thread_rows SET v = v * 10 WHERE id = 1")
        b.commit()
        order.append("B committed")

    t = threading.Thread(target=run_b)
    t.start()
    # B is waiting for the lock on the server (not yet past it).
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        waiting = table.cursor().execute(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
            "AND query LIKE 'UPDATE lx_thread_rows SET v = v * 10%'").fetchone()[0]
        if waiting == 1:
            break
        time.sleep(0.02)
    assert waiting == 1
    order.append("A commits")
    a.commit()
    t.join(LIMIT)
    assert not t.is_alive()
    assert order == ["A commits", "B committed"]
    # B's update ran after A's: (0 + 1) * 10.
    assert table.cursor().execute("SELECT v FROM lx_thread_rows").fetchone() == (10,)
    a.close()
    b.close()


def counting_thread():
    """A thread that notes the time of each of its turns until stopped."""
    stop = threading.Event()
    turns = []

    def count():
        while not stop.is_set():
            turns.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()

    def finish():
        stop.set()
        t.join()
        return turns

    return finish


def longest_gap(turns, start, end):
    points = [start] + [x for x in turns if start <= x <= end] + [end]
    return max(b - a for a, b in zip(points, points[1:]))


@pytest.mark.parametrize("wait", ["query", "connect"])
def test_other_threads_run_while_the_module_waits(pg_keys, wait):
    if wait == "query":
        c = postgresql.connect(**pg_keys)
        cur = c.cursor()

        def block():
            cur.execute("SELECT pg_sleep(1)")
    else:
        # A server that takes the connection and never answers: the connect
        # ends with its time-out of 1 s.
        mute = socket.socket()
        mute.bind(("127.0.0.1", 0))
        mute.listen(8)

        def block():
            with pytest.raises(postgresql.OperationalError):
                postgresql.connect(host="127.0.0.1", port=mute.getsockname()[1], user="u", password="p",
                                   database="d", ConnectionTimeout=1)

    finish = counting_thread()
    time.sleep(0.05)
    start = time.monotonic()
    block()
    end = time.monotonic()
    turns = finish()
    assert end - start >= 0.9
    # Steady progress: turns all through the wait, none of it held up for long.
    assert len([x for x in turns if start <= x <= end]) >= 50
    assert longest_gap(turns, start, end) < 0.5


def test_another_threads_query_ends_during_a_long_query(pg_keys):
    slow = postgresql.connect(**pg_keys)
    quick = postgresql.connect(**pg_keys)
    done = {}

    def run_quick():
        time.sleep(0.1)
        quick.cursor().execute("SELECT 1").fetchone()
        done["quick"] = time.monotonic()

    t = threading.Thread(target=run_quick)
    start = time.monotonic()
    t.start()
    slow.cursor().execute("SELECT pg_sleep(1)")
    done["slow"] = time.monotonic()
    t.join(LIMIT)
    assert done["quick"] < done["slow"] - 0.3, (done["quick"] - start, done["slow"] - start)


def test_a_helper_thread_cancels_a_running_query(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    pid = cur.execute("SELECT pg_backend_pid()").fetchone()[0]

    def helper():
        time.sleep(0.3)
        h = postgresql.connect(**pg_keys)
        h.cursor().execute("SELECT pg_cancel_backend(:p)", (pid,))
        h.close()

    t = threading.Thread(target=helper)
    t.start()
    start = time.monotonic()
    with pytest.raises(postgresql.OperationalError) as caught:
        cur.execute("SELECT pg_sleep(5)")
    assert time.monotonic() - start < 5 - 1
    assert caught.value.args[0] == "canceling statement due to user request"
    t.join(LIMIT)
    assert cur.execute("SELECT 1").fetchone() == (1,)
    c.close()


def work_of_thread(cur, n, rounds):
    """Queries whose answers are the thread's own: any answer of another
    thread shows in the values. Returns the wrong answers."""
    wrong = []
    for i in range(rounds):
        rows = cur.execute("SELECT :n::int, g, repeat(:t, g) FROM generate_series(1, :k::int) g",
                           {"n": n, "t": chr(65 + n % 26), "k": 1 + (i + n) % 7}).fetchall()
        expected = [(n, g, chr(65 + n % 26) * g) for g in range(1, 2 + (i + n) % 7)]
        if rows != expected:
            wrong.append(rows)
        cur.executemany("SELECT :a::int + :b::int", [(n, i), (i, n)])
        one = cur.execute("SELECT :x::text", ("%d-%d" % (n, i),)).fetchone()
        if one != ("%d-%d" % (n, i),):
            wrong.append(one)
    return wrong


@pytest.mark.parametrize("threads, shared", [(16, False), (8, True)])
def test_every_answer_is_the_threads_own(pg_keys, threads, shared):
    shared_conn = postgresql.connect(**pg_keys) if shared else None
    results = {}
    errors = []
    barrier = threading.Barrier(threads)

    def run(n):
        try:
            c = shared_conn or postgresql.connect(**pg_keys)
            cur = c.cursor()
            barrier.wait()
            results[n] = work_of_thread(cur, n, 40)
            cur.close()
            if not shared:
                c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    ts = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(LIMIT * 2)
    assert not any(t.is_alive() for t in ts)
    assert errors == []
    assert results == {n: [] for n in range(threads)}
    if shared_conn:
        assert shared_conn.cursor().execute("SELECT 1").fetchone() == (1,)
        shared_conn.close()


def test_threads_sharing_a_connection_with_transactions(pg_keys, table):
    # Each thread's statements run whole: the increments of all of them
    # arrive, none is lost between two statements of another thread.
    c = postgresql.connect(**pg_keys)
    errors = []

    def run():
        try:
            cur = c.cursor()
            for _ in range(50):
                cur.execute("UPDATE lx_thread_rows SET v = v + 1 WHERE id = 1")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    ts = [threading.Thread(target=run) for _ in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(LIMIT)
    assert errors == []
    assert table.cursor().execute("SELECT v FROM lx_thread_rows").fetchone() == (400,)
    c.close()


def test_closing_a_connection_while_another_thread_runs_a_query_on_it(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    outcome = []
    started = threading.Event()

    def run():
        started.set()
        try:
            cur.execute("SELECT pg_sleep(5)")
            outcome.append("completed")
        except postgresql.Error as e:
            outcome.append(e)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.3)
    start = time.monotonic()
    c.close()
    # The statement was cancelled, and the close waited for it.
    assert time.monotonic() - start < PROMPT
    t.join(LIMIT)
    assert len(outcome) == 1 and isinstance(outcome[0], postgresql.OperationalError)
    assert outcome[0].args[0] == "canceling statement due to user request"
    with pytest.raises(postgresql.InterfaceError, match="the cursor already closed"):
        cur.execute("SELECT 1")
    with pytest.raises(postgresql.InterfaceError, match="connection is closed"):
        c.commit()


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.03, 0.1])
def test_closing_a_connection_while_another_thread_runs_many_statements(pg_keys, delay):
    # The close comes at some point of a stream of statements, fetches and
    # cursors: the other thread's next call fails cleanly, nothing crashes.
    c = postgresql.connect(**pg_keys)
    outcome = []
    started = threading.Event()

    def run():
        try:
            started.set()
            for i in range(100000):
                cur = c.cursor()
                rows = cur.execute("SELECT g, repeat('x', g) FROM generate_series(1, :n::int) g",
                                   (1 + i % 20,)).fetchall()
                assert len(rows) == 1 + i % 20
                cur.executemany("SELECT :a::int", [(1,), (2,)])
                cur.close()
            outcome.append("completed")
        except postgresql.Error as e:
            outcome.append(e)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(delay)
    c.close()
    t.join(LIMIT)
    assert not t.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], (postgresql.InterfaceError, postgresql.OperationalError))


def test_a_cursor_in_use_by_another_thread_is_refused(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    started = threading.Event()

    def run():
        started.set()
        cur.execute("SELECT pg_sleep(0.5)")

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.1)
    with pytest.raises(postgresql.ProgrammingError, match="the cursor is in use by a running statement"):
        cur.execute("SELECT 1")
    with pytest.raises(postgresql.ProgrammingError, match="the cursor is in use by a running statement"):
        cur.close()
    # Another cursor of the same connection waits for its turn.
    assert c.cursor().execute("SELECT 2").fetchone() == (2,)
    t.join(LIMIT)
    assert cur.fetchone() == ("",)
    c.close()


# ---- signals: each case runs in a child interpreter that the test signals


CHILD_PRELUDE = """
import json, os, signal, socket, sys, threading, time
sys.path.insert(0, os.environ["LX_CHILD_MODULE_DIR"])
import postgresql
keys = json.loads(os.environ["LX_CHILD_KEYS"])

def say(*parts):
    print(*parts, flush=True)

def raised(e):
    say("raised", type(e).__name__)
"""

# name: (signal, the child's code, the lines it must print after the signal)
SIGNAL_CASES = {
    "a query": (signal.SIGINT, """
        c = postgresql.connect(**keys)
        cur = c.cursor()
        say("ready")
        try:
            cur.execute("SELECT pg_sleep(10)")
            say("completed")
        except KeyboardInterrupt as e:
            raised(e)
        say("after", cur.execute("SELECT 1").fetchone())
        """, ["raised KeyboardInterrupt", "after (1,)"]),
    "a query inside a transaction": (signal.SIGINT, """
        c = postgresql.connect(**keys)
        c.autocommit = False
        cur = c.cursor()
        cur.execute("SELECT 1")
        say("ready")
        try:
            cur.execute("SELECT pg_sleep(10)")
        except KeyboardInterrupt as e:
            raised(e)
        try:
            cur.execute("SELECT 1")
        except postgresql.OperationalError as e:
            say("failed", e.args[0].split(",")[0])
        c.rollback()
        say("after", cur.execute("SELECT 1").fetchone())
        """, ["raised KeyboardInterrupt", "failed current transaction is aborted", "after (1,)"]),
    "a handler that raises its own exception": (signal.SIGINT, """
        class Stop(Exception):
            pass
        def stop(signum, frame):
            raise Stop()
        signal.signal(signal.SIGINT, stop)
        c = postgresql.connect(**keys)
        cur = c.cursor()
        say("ready")
        try:
            cur.execute("SELECT pg_sleep(10)")
        except Stop as e:
            raised(e)
        say("after", cur.execute("SELECT 1").fetchone())
        """, ["raised Stop", "after (1,)"]),
    "a handler that does not raise": (signal.SIGUSR1, """
        seen = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
        c = postgresql.connect(**keys)
        cur = c.cursor()
        say("ready")
        say("completed", cur.execute("SELECT pg_sleep(1.5), 7").fetchone()[1], len(seen))
        """, ["completed 7 1"]),
    "a handler that uses the connection of the running query": (signal.SIGINT, """
        c = postgresql.connect(**keys)
        cur = c.cursor()
        other = c.cursor()
        dropped = [c.cursor()]
        dropped[0].execute("SELECT 3")
        seen = []
        def handler(signum, frame):
            try:
                other.execute("SELECT 2")
            except postgresql.ProgrammingError as e:
                seen.append(e.args[0])
            dropped.clear()  # a cursor of the busy connection goes
        signal.signal(signal.SIGINT, handler)
        say("ready")
        say("completed", cur.execute("SELECT pg_sleep(1.5), 7").fetchone()[1], seen)
        say("after", other.execute("SELECT 2").fetchone())
        """, ["completed 7 ['the connection is in use by a running statement']", "after (2,)"]),
    "a wait for a connection another thread uses": (signal.SIGINT, """
        c = postgresql.connect(**keys)
        result = []
        busy = threading.Thread(target=lambda: result.append(
            c.cursor().execute("SELECT pg_sleep(2), 5").fetchone()[1]))
        busy.start()
        time.sleep(0.3)
        say("ready")
        try:
            c.cursor().execute("SELECT 1")
        except KeyboardInterrupt as e:
            raised(e)
        busy.join()
        say("other", result)
        """, ["raised KeyboardInterrupt", "other [5]"]),
    "a connect to a server that never answers": (signal.SIGINT, """
        mute = socket.socket()
        mute.bind(("127.0.0.1", 0))
        mute.listen(8)
        say("ready")
        try:
            postgresql.connect(host="127.0.0.1", port=mute.getsockname()[1], user="u", password="p", database="d")
        except KeyboardInterrupt as e:
            raised(e)
        say("after", postgresql.connect(**keys).cursor().execute("SELECT 1").fetchone())
        """, ["raised KeyboardInterrupt", "after (1,)"]),
    "a connect that the server's full queue holds": (signal.SIGINT, """
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        fillers = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            fillers.append(s)
        say("ready")
        try:
            postgresql.connect(host="127.0.0.1", port=port, user="u", password="p", database="d")
        except KeyboardInterrupt as e:
            raised(e)
        say("after", postgresql.connect(**keys).cursor().execute("SELECT 1").fetchone())
        """, ["raised KeyboardInterrupt", "after (1,)"]),
}


def test_daemon_threads_whose_queries_end_while_the_interpreter_ends(pg_keys):
    # Daemon threads run short queries back to back while the main thread
    # ends the interpreter, so that calls come back from the library before,
    # during and after its end: the process exits as usual, without an abort.
    body = """
        conns = [postgresql.connect(**keys) for _ in range(16)]
        def run(c, seconds):
            cur = c.cursor()
            for _ in range(500):
                cur.execute("SELECT pg_sleep(%f)" % seconds)
                cur.fetchall()
        for i, c in enumerate(conns):
            threading.Thread(target=run, args=(c, 0.001 * (i % 5)), daemon=True).start()
        time.sleep(0.1)
        """
    env = dict(os.environ, LX_CHILD_MODULE_DIR=module_dir(), LX_CHILD_KEYS=json.dumps(pg_keys))
    for _ in range(8):
        child = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], env=env,
                               capture_output=True, text=True, timeout=LIMIT)
        assert child.returncode == 0, child.stderr


def module_dir():
    return os.path.dirname(postgresql.__file__)


def run_signalled_child(pg_keys, signum, body, delay=0.5):
    """Runs body in a child interpreter and sends it signum delay seconds
    after it printed "ready". Returns the lines it printed after that, each
    with the seconds between the signal and the line."""
    env = dict(os.environ, LX_CHILD_MODULE_DIR=module_dir(), LX_CHILD_KEYS=json.dumps(pg_keys))
    code = CHILD_PRELUDE + textwrap.dedent(body)
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        ready = child.stdout.readline()
        assert ready == "ready\n", (ready, child.stderr.read() if ready == "" else "")
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signum)
        for line in child.stdout:
            lines.append((time.monotonic() - sent, line.rstrip("\n")))
        assert child.wait(LIMIT) == 0, child.stderr.read()
        return lines
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_a_signal_during_a_wait(pg_keys, case):
    signum, body, expected = SIGNAL_CASES[case]
    lines = run_signalled_child(pg_keys, signum, body)
    assert [text for _, text in lines] == expected
    first = lines[0][0]
    if expected[0].startswith("raised"):
        # The wait ended soon after the signal, long before what it waited
        # for would have.
        assert first < PROMPT
