"""The cursor: execution with named and positional parameters, fetching,
description, row counts, scrolling, executemany, callproc, the error
handler, server error fields, and a session that dies under a fetch."""
import datetime
import threading
from decimal import Decimal

import pytest

import postgresql


@pytest.fixture
def cur(conn):
    c = conn.cursor()
    c.execute("CREATE TEMP TABLE items (id int PRIMARY KEY, name text, qty numeric(10, 2))")
    c.executemany("INSERT INTO items VALUES (:id, :name, :qty)",
                  [{"id": i, "name": "n%d" % i, "qty": i * 10} for i in range(1, 6)])
    return c


def test_execute_returns_the_cursor(cur):
    assert cur.execute("SELECT 1").fetchone() == (1,)


@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT :a::int + :b::int", {"a": 1, "b": 2}, 3),
    ("SELECT :a::int + :b::int", {"A": 1, "B": 2}, 3),  # names without regard to case
    ("SELECT :a::int - :b::int", (5, 2), 3),
    ("SELECT :a::int - :b::int", [5, 2], 3),
    ("SELECT :x::text || :x::text", {"x": "ab"}, "abab"),
])
def test_named_and_positional_binding(cur, sql, params, expected):
    assert cur.execute(sql, params).fetchone() == (expected,)


def test_an_operation_and_two_values_bind_both(cur):
    assert cur.execute("SELECT :a::int * :b::int", 6, 7).fetchone() == (42,)


@pytest.mark.parametrize("params, error, message", [
    # A key that names no parameter is left alone; a missing one is named.
    ({"a": 1, "nope": 2}, postgresql.ProgrammingError, "no value given for parameter `b`"),
    ((1,), postgresql.ProgrammingError, "incorrect number of parameter values: 2 expected, 1 given"),
    ((1, 2, 3), postgresql.ProgrammingError, "incorrect number of parameter values: 2 expected, 3 given"),
    (None, postgresql.ProgrammingError, "incorrect number of parameter values: 2 expected, 0 given"),
    ((1, object()), postgresql.ProgrammingError, "unsupported value type: object"),
    (([1, 2], 3), postgresql.ProgrammingError, "unsupported value type: list"),
    ((1, 2j), postgresql.ProgrammingError, "unsupported value type: complex"),
])
def test_binding_errors(cur, params, error, message):
    with pytest.raises(error, match=message):
        cur.execute("SELECT :a::int, :b::int", params)


def test_fetch_forms(cur):
    cur.execute("SELECT id, name FROM items ORDER BY id")
    assert cur.fetchone() == (1, "n1")
    assert cur.rownumber == 1
    assert cur.fetchmany(2) == [(2, "n2"), (3, "n3")]
    cur.arraysize = 0
    assert cur.fetchmany() == [(4, "n4")] and cur.arraysize == 1
    assert cur.fetchall() == [(5, "n5")]
    assert cur.fetchone() is None and cur.fetchmany(3) == [] and cur.fetchall() == []
    cur.execute("SELECT id FROM items ORDER BY id")
    assert [r[0] for r in cur] == [1, 2, 3, 4, 5]
    cur.execute("SELECT id FROM items ORDER BY id")
    assert cur.next() == (1,)
    cur.execute("SELECT 1 WHERE false")
    with pytest.raises(StopIteration):
        cur.next()


def test_description_and_rowcount_by_statement(cur):
    cur.execute("SELECT id, name, qty FROM items WHERE id <= :n", {"n": 3})
    assert [d[0] for d in cur.description] == ["id", "name", "qty"]
    assert [d[1] for d in cur.description] == [511, 517, 513]
    assert (cur.description[2][4], cur.description[2][5]) == (10, 2) and len(cur.description[0]) == 7
    assert cur.rowcount == 3
    cur.execute("INSERT INTO items VALUES (:i, 'x', 1)", {"i": 10})
    assert cur.description is None and cur.rowcount == 1
    cur.execute("UPDATE items SET qty = qty + 1 WHERE id > :i", {"i": 2})
    assert cur.description is None and cur.rowcount == 4
    cur.execute("DELETE FROM items WHERE id = 10")
    assert cur.rowcount == 1
    cur.execute("CREATE TEMP TABLE other (a int)")
    assert cur.description is None and cur.rowcount in (-1, 0)
    cur.execute("SELECT 1 WHERE false")
    assert cur.rowcount == 0 and len(cur.description) == 1


# The type objects a column's type_code equals, and those it does not: the
# type code is the server's type (pg_typeof) in the module's codes.
@pytest.mark.parametrize("sql, server_type, code, groups", [
    ("'a'::text", "text", 517, {"STRING", "BINARY"}),
    ("'a'::varchar(5)", "character varying", 508, {"STRING"}),
    ("1.5::numeric(4, 1)", "numeric", 513, {"NUMBER"}),
    ("1::int4", "integer", 511, {"NUMBER"}),
    ("now()", "timestamp with time zone", 521, {"DATETIME"}),
])
def test_description_type_objects(cur, sql, server_type, code, groups):
    cur.execute("SELECT %s AS v, pg_typeof(%s)::text AS t" % (sql, sql))
    assert cur.fetchone()[1] == server_type
    type_code = cur.description[0].type_code
    assert type_code == code
    for name in ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"):
        assert (type_code == getattr(postgresql, name)) == (name in groups), name


# Each case: the statement, its column names, its rows (or their number), and
# the count and sum of qty of items after it (the statement ran exactly once).
@pytest.mark.parametrize("sql, names, rows, after", [
    ("VALUES (1, 'a'), (2, 'b')", ["column1", "column2"], [(1, "a"), (2, "b")], (5, Decimal("150.00"))),
    ("(SELECT id FROM items WHERE id < 3 ORDER BY id)", ["id"], [(1,), (2,)], (5, Decimal("150.00"))),
    ("TABLE items", ["id", "name", "qty"], 5, (5, Decimal("150.00"))),
    ("EXPLAIN SELECT 1", ["QUERY PLAN"], 1, (5, Decimal("150.00"))),
    ("SHOW standard_conforming_strings", ["standard_conforming_strings"], [("on",)], (5, Decimal("150.00"))),
    ("INSERT INTO items VALUES (20, 'r', 1), (21, 's', 2) RETURNING id, name", ["id", "name"],
     [(20, "r"), (21, "s")], (7, Decimal("153.00"))),
    ("UPDATE items SET qty = qty + 1 WHERE id <= 2 RETURNING id", ["id"], 2, (5, Decimal("152.00"))),
    ("DELETE FROM items WHERE id = 5 RETURNING name", ["name"], [("n5",)], (4, Decimal("100.00"))),
    ("WITH d AS (DELETE FROM items WHERE id = 4 RETURNING id) SELECT id FROM d", ["id"], [(4,)],
     (4, Decimal("110.00"))),
], ids=["values", "parenthesized", "table", "explain", "show", "insert-returning", "update-returning",
        "delete-returning", "with-delete"])
def test_every_statement_that_gives_rows_has_them(cur, sql, names, rows, after):
    cur.execute(sql)
    assert [d[0] for d in cur.description] == names
    got = cur.fetchall()
    if isinstance(rows, int):
        assert len(got) == rows and cur.rowcount == rows
    else:
        assert sorted(got) == rows and cur.rowcount == len(rows)
    cur.execute("SELECT count(*), sum(qty) FROM items")
    assert cur.fetchone() == after


@pytest.mark.parametrize("autocommit", [True, False])
def test_executemany_of_a_statement_that_gives_rows_runs_each_set_once(conn, autocommit):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE ret (id serial PRIMARY KEY, v int)")
    conn.commit()
    conn.autocommit = autocommit
    cur.executemany("INSERT INTO ret (v) VALUES (:v) RETURNING id", [{"v": 1}, {"v": 2}, {"v": 3}])
    assert cur.rowcount == 3 and cur.description is None
    with pytest.raises(postgresql.ProgrammingError, match="the cursor does not return rows"):
        cur.fetchall()
    cur.executemany("INSERT INTO ret (v) VALUES (:v) RETURNING id", [{"v": 4}, {"v": 5}])
    assert cur.rowcount == 2
    # Run once more with one set, the rows are there.
    cur.execute("INSERT INTO ret (v) VALUES (:v) RETURNING id, v", {"v": 6})
    assert cur.fetchall() == [(6, 6)] and cur.rowcount == 1
    cur.execute("SELECT count(*), sum(v) FROM ret")
    assert cur.fetchone() == (6, 21)
    if not autocommit:
        conn.rollback()
        cur.execute("SELECT count(*) FROM ret")
        assert cur.fetchone() == (0,)


def test_state_errors(conn):
    c = conn.cursor()
    with pytest.raises(postgresql.ProgrammingError, match="cannot fetch from a cursor which is not executed yet"):
        c.fetchone()
    with pytest.raises(postgresql.ProgrammingError, match="no query specified"):
        c.execute()
    for op in (b"SELECT 1", 5, "   "):
        with pytest.raises(postgresql.ProgrammingError, match="invalid query specified"):
            c.execute(op)
    c.execute("CREATE TEMP TABLE st (a int)")
    with pytest.raises(postgresql.ProgrammingError, match="the cursor does not return rows"):
        c.fetchone()
    assert "EXECUTED" in repr(c)
    c.close()
    assert "CLOSED" in repr(c) and c.rowcount == -1
    with pytest.raises(postgresql.InterfaceError, match="the cursor already closed"):
        c.close()
    with pytest.raises(postgresql.InterfaceError, match="the cursor already closed"):
        c.execute("SELECT 1")


def test_named_cursor_runs_once(conn):
    c = conn.cursor("named")
    c.execute("SELECT 1")
    with pytest.raises(postgresql.ProgrammingError, match="named cursor can not be executed more than once"):
        c.execute("SELECT 1")


def test_scroll(cur):
    cur.execute("SELECT id FROM items ORDER BY id")
    assert cur.fetchone() == (1,)
    cur.scroll(2)
    assert cur.fetchone() == (4,)
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (1,)
    cur.scroll(4, mode="ABSOLUTE")
    assert cur.fetchone() == (5,)
    cur.scroll(-2)
    assert cur.fetchone() == (4,)
    cur.scroll(0, "absolute")
    with pytest.raises(IndexError, match="invalid scroll value"):
        cur.scroll(-1)
    with pytest.raises(IndexError, match="invalid scroll value"):
        cur.scroll(5, "absolute")
    assert cur.fetchone() == (1,)  # the position stayed
    with pytest.raises(postgresql.ProgrammingError, match="invalid scroll mode"):
        cur.scroll(1, "sideways")


def test_executemany_runs_one_array_execution(cur):
    rows = [(i, "m%d" % i, i) for i in range(100, 150)]
    cur.executemany("INSERT INTO items VALUES (:id, :name, :qty)", rows)
    assert cur.rowcount == 50
    assert cur.execute("SELECT count(*), sum(id) FROM items WHERE id >= 100").fetchone() == (50, sum(range(100, 150)))
    cur.executemany(b"UPDATE items SET name = :n WHERE id = :i", [("u", 100), ("v", 101), ("w", 999)])
    assert cur.rowcount == 2
    cur.executemany("INSERT INTO items VALUES (:id, 'e', 0)", [])
    assert cur.rowcount == 0
    with pytest.raises(postgresql.ProgrammingError, match="cannot execute a cursor with an empty query"):
        cur.executemany(" ", [(1,)])


def test_executemany_with_bytea_rows_then_another_statement(cur):
    # Each blob row of the array parameter keeps its own reference: a new
    # statement on the same cursor frees the parameters without touching a
    # freed blob; empty bytes stay a value, not NULL.
    cur.execute("CREATE TEMP TABLE blobs (id int, b bytea)")
    rows = [(1, bytes(range(256))), (2, b""), (3, None), (4, b"\x00")]
    cur.executemany("INSERT INTO blobs VALUES (?, ?)", rows)
    cur.execute("INSERT INTO blobs VALUES (?, ?)", (5, b""))
    cur.execute("INSERT INTO blobs VALUES (?, ?)", (6, b"\xff" * 70000))
    got = cur.execute("SELECT id, b FROM blobs ORDER BY id").fetchall()
    assert got == rows + [(5, b""), (6, b"\xff" * 70000)]
    cur.executemany("UPDATE blobs SET b = ? WHERE id = ?", [(b"x", 1), (b"", 3)])
    assert cur.execute("SELECT b FROM blobs WHERE id IN (1, 3) ORDER BY id").fetchall() == [(b"x",), (b"",)]


def test_executemany_widens_or_refuses_mixed_types(cur):
    cur.execute("CREATE TEMP TABLE mix (v numeric)")
    cur.executemany("INSERT INTO mix VALUES (:v)", [(None,), (1,), (2.5,)])
    cur.executemany("INSERT INTO mix VALUES (:v)", [(10**18,), (__import__("decimal").Decimal("0.1"),)])
    values = cur.execute("SELECT v::text FROM mix ORDER BY mix.v NULLS FIRST").fetchall()
    assert values == [(None,), ("0.1",), ("1",), ("2.5",), (str(10**18),)]
    with pytest.raises(postgresql.ProgrammingError, match="has values of the types"):
        cur.executemany("INSERT INTO mix VALUES (:v)", [(1,), ("2",)])
    with pytest.raises(postgresql.DataError, match="not exact as a float"):
        cur.executemany("INSERT INTO mix VALUES (:v)", [(2**60 + 1,), (0.5,)])


def test_callproc(conn):
    c = conn.cursor()
    name = "py_add_one_%d" % id(c)
    c.execute("CREATE FUNCTION %s(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b'" % name)
    try:
        c.callproc(name, 40, 2)
        assert c.fetchone() == (42,)
        c.callproc(name, (1, 2))
        assert c.fetchall() == [(3,)]
    finally:
        c.execute("DROP FUNCTION %s" % name)


def test_server_error_fields(cur):
    with pytest.raises(postgresql.PgOperationalError) as failed:
        cur.execute("SELECT no_such_column FROM items")
    e = failed.value
    assert isinstance(e, postgresql.OperationalError)
    assert e.error_code == "42703" and e.severity == "ERROR" and e.position > 0
    with pytest.raises(postgresql.OperationalError) as failed:
        cur.execute("INSERT INTO items VALUES (1, 'dup', 0)")
    assert failed.value.error_code == "23505" and "already exists" in failed.value.detail_msg


def test_errorhandler(conn):
    seen = []

    def handler(connection, cursor, cls, value):
        seen.append((connection, cursor, cls))
        raise RuntimeError("handled")

    conn.errorhandler = handler
    c = conn.cursor()
    assert c.errorhandler is handler
    with pytest.raises(RuntimeError, match="handled"):
        c.execute("SELECT 1 / 0")
    assert seen[-1][0] is conn and seen[-1][1] is c and issubclass(seen[-1][2], postgresql.OperationalError)
    c.errorhandler = lambda *args: None  # returning does not swallow the error
    with pytest.raises(postgresql.ProgrammingError):
        c.fetchone()
    conn.errorhandler = None
    with pytest.raises(postgresql.ProgrammingError):
        conn.errorhandler = 5


def test_a_killed_backend_during_a_fetch(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    with pytest.raises(postgresql.OperationalError):
        cur.execute("SELECT g, CASE WHEN g = 5000 THEN pg_terminate_backend(pg_backend_pid()) END "
                    "FROM generate_series(1, 10000) g")
    assert "connected=False" in repr(c)
    with pytest.raises((postgresql.OperationalError, postgresql.InterfaceError)):
        c.cursor().execute("SELECT 1")
    c.close()


def test_closing_from_another_thread_while_a_query_runs(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    outcome = []

    def run():
        try:
            cur.execute("SELECT pg_sleep(0.3), g FROM generate_series(1, 3) g")
            outcome.append(len(cur.fetchall()))
        except postgresql.Error as e:
            outcome.append(type(e))

    t = threading.Thread(target=run)
    t.start()
    c.close()
    t.join()
    assert len(outcome) == 1
    with pytest.raises(postgresql.InterfaceError):
        cur.execute("SELECT 1")


def test_lastrowid_and_rownumber(conn):
    c = conn.cursor()
    assert c.rownumber is None and c.lastrowid is None
    c.execute("SELECT 1")
    assert c.rownumber == 0
    c.fetchone()
    assert c.rownumber == 1


def test_setinputsizes(cur):
    cur.setinputsizes(None, None)
    assert cur.execute("SELECT :a::int + :b::int", (1, 2)).fetchone() == (3,)
    cur.setinputsizes(int)
    with pytest.raises(postgresql.ProgrammingError, match="incorrect number of inputsizes, expected 2"):
        cur.execute("SELECT :a::int + :b::int", (1, 2))
    cur.setinputsizes()
    cur.setoutputsize(10)
    assert cur.execute("SELECT :a::int + :b::int", (1, 2)).fetchone() == (3,)


def test_parameters_from_generators_stay_alive_until_the_execution_ends(cur):
    cur.execute("CREATE TEMP TABLE gen (a int, b text)")
    rows = ((i, "t%d" % i) for i in range(200))
    cur.executemany("INSERT INTO gen VALUES (:a, :b)", (iter(r) for r in rows))
    assert cur.execute("SELECT count(*), sum(a), max(b) FROM gen").fetchone() == (200, sum(range(200)), "t99")
    assert cur.execute("SELECT :a::text || :b::text", iter(["x" * 100, "y" * 100])).fetchone() == (
        "x" * 100 + "y" * 100,)


def test_cursors_dropped_without_close_do_not_pile_up(conn):
    import gc
    import os

    def resident_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def churn(n):
        for i in range(n):
            c = conn.cursor()
            c.execute("SELECT g, repeat('z', 100) FROM generate_series(1, 20) g WHERE g > :i", (i % 3,))
            c.fetchone()

    churn(300)
    gc.collect()
    before = resident_kib()
    churn(2000)
    gc.collect()
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert resident_kib() - before < 8192
    # The connection still works and holds no stale cursors.
    assert conn.cursor().execute("SELECT 1").fetchone() == (1,)


def test_python_code_inside_an_execution_cannot_close_what_it_uses(conn):
    c = conn.cursor()
    seen = []

    def values():
        for call in (c.close, conn.close, lambda: c.execute("SELECT 2")):
            try:
                call()
            except postgresql.Error as e:
                seen.append(type(e))
        yield 1

    c.execute("CREATE TEMP TABLE busy (a int)")
    c.executemany("INSERT INTO busy VALUES (:a)", ((v,) for v in values()))
    assert [issubclass(s, e) for s, e in zip(seen, (postgresql.ProgrammingError, postgresql.OperationalError,
                                                   postgresql.ProgrammingError))] == [True] * 3
    assert c.execute("SELECT count(*) FROM busy").fetchone() == (1,)


# Steps on a result of 60 rows (0 .. 59) and the rows each step must give:
# the fetch forms after moves of the position, past the end and back.
FETCH_STEPS = [
    [("all", None, list(range(60)))],
    [("one", None, [0]), ("all", None, list(range(1, 60))), ("all", None, [])],
    [("many", 7, list(range(7))), ("many", 100, list(range(7, 60))), ("many", 3, [])],
    [("many", 0, [0]), ("many", -1, [1]), ("all", None, list(range(2, 60)))],  # arraysize 1; at least one
    [("scroll", 50, None), ("all", None, list(range(50, 60))), ("scroll", 10, "absolute"),
     ("many", 5, list(range(10, 15))), ("all", None, list(range(15, 60)))],
    [("scroll", 59, "absolute"), ("all", None, [59]), ("scroll", 0, "absolute"), ("many", 2, [0, 1])],
    [("all", None, list(range(60))), ("scroll", -3, None), ("all", None, [57, 58, 59])],
]


def _has_scroll(steps):
    return any(kind == "scroll" for kind, _, _ in steps)


# A named cursor reads its rows in blocks and moves forward only.
@pytest.mark.parametrize("steps, named", [(s, False) for s in FETCH_STEPS] +
                         [(s, True) for s in FETCH_STEPS if not _has_scroll(s)])
def test_fetch_lists_after_moves(conn, steps, named):
    c = conn.cursor("walk") if named else conn.cursor()
    c.execute("SELECT g, 'r' || g, g * 0.5, CASE WHEN g % 3 = 0 THEN NULL ELSE g END "
              "FROM generate_series(0, 59) g")
    for kind, arg, want in steps:
        if kind == "scroll":
            c.scroll(arg, want or "relative")
            continue
        rows = c.fetchall() if kind == "all" else c.fetchmany(arg) if kind == "many" else [c.fetchone()]
        assert rows == [(g, "r%d" % g, Decimal(g) / 2, None if g % 3 == 0 else g) for g in want]
    if not named:
        assert c.rowcount == 60


def test_a_cursor_reads_each_result_with_its_own_columns(conn):
    c = conn.cursor()
    c.execute("SELECT 1::int4, 'a'::text")
    assert c.fetchall() == [(1, "a")]
    # Other columns in number and type on the same cursor, nulls among them.
    c.execute("SELECT g::int8, timestamp '2020-01-01' + g * interval '1 day', g::numeric / 4, g % 2 = 0, "
              "NULL::text, CASE WHEN g > 20 THEN 'x' END FROM generate_series(1, 40) g")
    assert c.fetchall() == [(g, datetime.datetime(2020, 1, 1) + datetime.timedelta(days=g), Decimal(g) / 4,
                             g % 2 == 0, None, "x" if g > 20 else None) for g in range(1, 41)]
    assert c.rowcount == 40


def test_rows_of_plain_values_are_left_to_reference_counting(conn):
    import gc
    c = conn.cursor()
    c.execute("SELECT g, 'v' || g, g * 1.5, g::numeric / 8, timestamp '2020-01-01' + g * interval '1 hour', "
              "g % 2 = 0, NULL::int, decode('00ff', 'hex') FROM generate_series(1, 30) g")
    rows = c.fetchall()
    # The rows hold no object that could close a cycle: the collector does
    # not look at them, and a collection leaves them as they are.
    assert not any(gc.is_tracked(r) for r in rows)
    gc.collect()
    assert rows == [(g, "v%d" % g, g * 1.5, Decimal(g) / 8,
                     datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=g), g % 2 == 0, None, b"\x00\xff")
                    for g in range(1, 31)]


@pytest.mark.parametrize("literal", ["1.5::numeric", "1.5::numeric(10, 2)", "'2020-01-02 03:04:05'::timestamp",
                                     "'2020-01-02 03:04:05+00'::timestamptz", "'2020-01-02'::date",
                                     "'03:04:05'::time", "'03:04:05+00'::timetz", "'1 day'::interval",
                                     "'(1,2)'::point", "'x'::text", "'\\x01'::bytea"])
def test_null_and_values_alternate_in_every_kind_of_field(conn, literal):
    c = conn.cursor()
    # Among them types that keep one value object per row, each with its
    # own null flag.
    rows = c.execute("SELECT CASE WHEN g % 2 = 0 THEN NULL ELSE " + literal + " END "
                     "FROM generate_series(1, 60) g").fetchall()
    assert [r[0] is None for r in rows] == [g % 2 == 0 for g in range(1, 61)]
    assert len({r[0] for r in rows if r[0] is not None}) == 1
