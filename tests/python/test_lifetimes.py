"""How long Python objects live around the module's objects: connections and
cursors in reference cycles are freed by the garbage collector (and their
sessions end), and parameter values stay alive while user code that runs
during a bind drops them from their sequence."""
import datetime as dt
import decimal
import gc
import time

import pytest

import postgresql


def backend_alive(observer, pid):
    cur = observer.cursor()
    return cur.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = :p", (pid,)).fetchone()[0] == 1


def wait_for_backend_end(observer, pid, seconds=30.0):
    """True once the server has seen the session go (it notices the closed
    socket on its own time)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not backend_alive(observer, pid):
            return True
        time.sleep(0.05)
    return False


class Handler:
    """An errorhandler that keeps a reference to target and counts its own
    finalisation."""

    freed = 0

    def __init__(self, target):
        self.target = target

    def __call__(self, connection, cursor, cls, payload):
        pass

    def __del__(self):
        Handler.freed += 1


def cycle_through_connection(conn):
    conn.errorhandler = Handler(conn)


def cycle_through_cursor(conn):
    cur = conn.cursor()
    cur.errorhandler = Handler(cur)


def cycle_through_cursor_to_connection(conn):
    # The cursor holds its connection; the connection's handler holds the
    # cursor.
    conn.errorhandler = Handler(conn.cursor())


def cycle_through_closure(conn):
    conn.errorhandler = lambda *args: conn.rollback


def cycle_through_input_sizes(conn):
    cur = conn.cursor()
    sizes = [None]
    cur.setinputsizes(sizes)
    sizes.append(cur)
    cur.errorhandler = Handler(None)


CYCLES = [
    ("connection handler refers to its connection", cycle_through_connection),
    ("cursor handler refers to its cursor", cycle_through_cursor),
    ("connection handler refers to one of its cursors", cycle_through_cursor_to_connection),
    ("connection handler is a closure over the connection", cycle_through_closure),
    ("cursor input sizes refer to the cursor", cycle_through_input_sizes),
]


@pytest.mark.parametrize("make_cycle", [c[1] for c in CYCLES], ids=[c[0] for c in CYCLES])
def test_a_cycle_through_an_errorhandler_is_collected_and_its_session_ends(pg_keys, conn, make_cycle):
    c = postgresql.connect(**pg_keys)
    pid = c.cursor().execute("SELECT pg_backend_pid()").fetchone()[0]
    assert backend_alive(conn, pid)
    freed_before = Handler.freed
    make_cycle(c)
    del c
    gc.collect()
    assert make_cycle is cycle_through_closure or Handler.freed == freed_before + 1
    assert wait_for_backend_end(conn, pid), "the session of the collected connection is still open"


def test_collected_cursors_and_connections_leave_no_garbage(pg_keys):
    gc.collect()
    freed_before = Handler.freed
    for _ in range(20):
        c = postgresql.connect(**pg_keys)
        cur = c.cursor()
        cur.execute("SELECT 1").fetchall()
        cur.errorhandler = Handler(cur)
        c.errorhandler = Handler(c)
        del c, cur
    gc.collect()
    assert Handler.freed == freed_before + 40
    assert not [o for o in gc.garbage if type(o).__name__ in ("connection", "cursor")]


def test_open_objects_survive_a_collection(conn):
    # The collector must not clear what is still in use.
    cur = conn.cursor()
    cur.errorhandler = Handler(cur)
    cur.execute("SELECT 1 AS a")
    gc.collect()
    assert cur.description[0][0] == "a" and cur.fetchall() == [(1,)]
    assert cur.connection is conn and cur.errorhandler.target is cur


# ---- parameter values dropped by user code that runs during the bind

BIG = 3000  # longer than the small-object allocator's blocks: freed memory is the sanitizer's


def big_text(tag):
    return "".join([tag, "x" * BIG])


def big_bytes(tag):
    return tag.encode() + b"\x00" * BIG


class DroppingZone(dt.tzinfo):
    """A zone whose utcoffset empties the container the parameters came in."""

    def __init__(self, container):
        self.container = container

    def utcoffset(self, value):
        self.container.clear()
        return dt.timedelta(hours=2)

    def dst(self, value):
        return dt.timedelta(0)

    def tzname(self, value):
        return "drop"


class DroppingDate(dt.date):
    container = None

    def toordinal(self):
        DroppingDate.container.clear()
        return super().toordinal()


class DroppingDecimal(decimal.Decimal):
    container = None

    def is_finite(self):
        DroppingDecimal.container.clear()
        return super().is_finite()


def aware_datetime(container):
    value = dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=DroppingZone(container))
    return value, dt.datetime(2024, 5, 6, 5, 8, 9, tzinfo=dt.timezone.utc), "timestamptz"


def aware_time(container):
    value = dt.time(7, 8, 9, tzinfo=DroppingZone(container))
    return value, "07:08:09+02", "timetz::text"


def dropping_date(container):
    DroppingDate.container = container
    return DroppingDate(2024, 5, 6), dt.date(2024, 5, 6), "date"


def dropping_decimal(container):
    DroppingDecimal.container = container
    return DroppingDecimal("12.50"), decimal.Decimal("12.50"), "numeric"


HOOKS = [
    ("utcoffset of a datetime", aware_datetime),
    ("utcoffset of a time", aware_time),
    ("toordinal of a date subclass", dropping_date),
    ("is_finite of a Decimal subclass", dropping_decimal),
]


@pytest.fixture
def cur(conn):
    return conn.cursor()


def runtime_int():
    return int("1" * 16)  # made when the test runs, not a constant of the code


@pytest.mark.parametrize("hook", [h[1] for h in HOOKS], ids=[h[0] for h in HOOKS])
def test_values_dropped_from_a_list_by_user_code_stay_alive(cur, hook):
    params = []
    value, want, sqltype = hook(params)
    params += [value, big_text("a"), big_bytes("b"), runtime_int()]
    row = cur.execute("SELECT (:v)::%s, :t::text, :b::bytea, :i::int8" % sqltype, params).fetchone()
    assert row == (want, big_text("a"), big_bytes("b"), runtime_int())


@pytest.mark.parametrize("hook", [h[1] for h in HOOKS], ids=[h[0] for h in HOOKS])
def test_values_dropped_from_a_dict_by_user_code_stay_alive(cur, hook):
    params = {}
    value, want, sqltype = hook(params)
    params.update(v=value, t=big_text("a"), b=big_bytes("b"))
    row = cur.execute("SELECT (:v)::%s, :t::text, :b::bytea" % sqltype, params).fetchone()
    assert row == (want, big_text("a"), big_bytes("b"))


def test_values_dropped_from_their_rows_during_executemany_stay_alive(cur):
    cur.execute("CREATE TEMP TABLE lifetimes (ts timestamptz, t text)")
    rows = []
    for i in range(3):
        row = []
        row += [dt.datetime(2024, 1, 1, 12, tzinfo=DroppingZone(row)), big_text(str(i))]
        rows.append(row)
    cur.executemany("INSERT INTO lifetimes VALUES (:ts, :t)", rows)
    got = cur.execute("SELECT ts, t FROM lifetimes ORDER BY t").fetchall()
    assert got == [(dt.datetime(2024, 1, 1, 10, tzinfo=dt.timezone.utc), big_text(str(i))) for i in range(3)]
