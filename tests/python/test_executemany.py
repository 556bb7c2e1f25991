"""executemany as one array execution: every value of every row arrives as
written (across the passes a large batch is cut into), rows given as dicts
in any key order, a failing row, and batches large enough to fill the
socket buffers of both sides."""
import datetime
import math
import struct
from decimal import Decimal

import pytest

import postgresql

NEW_YORK = datetime.timezone(datetime.timedelta(hours=-5))

# Column type and the values its rows take in turn (None among them).
COLUMNS = [
    ("int4", [0, -2**31, 2**31 - 1, None, 7]),
    ("int8", [2**63 - 1, -2**63, None, 0, 2**53 + 1]),
    ("float8", [0.25, -0.0, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308, None]),
    ("text", ["", "row", "Grüße", None, "x" * 3000, "a\\b'c\"d"]),
    ("bool", [True, False, None]),
    ("numeric", [Decimal("0.1"), Decimal("-123456789012345678901234567890.000000001"), None, Decimal("0")]),
    ("bytea", [b"", bytes(range(256)), None, b"\x00"]),
    ("date", [datetime.date(2024, 2, 29), datetime.date(1, 1, 1), None]),
    ("timestamp", [datetime.datetime(2024, 7, 1, 12, 30, 45, 123456), None, datetime.datetime(1999, 12, 31, 23, 59, 59)]),
    ("timestamptz", [datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc),
                     datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=NEW_YORK), None]),
]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def row_of(i, named, wide):
    values = [vals[i % len(vals)] for _, vals in COLUMNS]
    if wide and i % 7 == 3:
        # Text beyond LATIN1, for a database that holds it.
        values[3] = "日本 %d" % i
    if named:
        return dict({"id": i}, **{"c%d" % n: v for n, v in enumerate(values)})
    return tuple([i] + values)


@pytest.fixture(params=["utf8", "latin1"])
def db_conn(request, lx_servers, pg_keys):
    keys = dict(pg_keys, database=lx_servers["pg"]["databases"][request.param])
    c = postgresql.connect(**keys)
    yield c
    c.close()


@pytest.mark.parametrize("rows, named", [(20, False), (7000, False), (7000, True)])
def test_every_value_arrives_as_written(db_conn, rows, named):
    # 7,000 rows of eleven parameters are sent in two passes of 3,500.
    cur = db_conn.cursor()
    cols = ", ".join("c%d %s" % (n, t) for n, (t, _) in enumerate(COLUMNS))
    cur.execute("CREATE TEMP TABLE allkinds (id int, %s)" % cols)
    wide = cur.execute("SHOW server_encoding").fetchone()[0] == "UTF8"
    data = [row_of(i, named, wide) for i in range(rows)]
    marks = ", ".join([":id"] + [":c%d" % n for n in range(len(COLUMNS))])
    cur.executemany("INSERT INTO allkinds VALUES (%s)" % marks, data)
    assert cur.rowcount == rows
    got = cur.execute("SELECT * FROM allkinds ORDER BY id").fetchall()
    assert len(got) == rows
    for want, row in zip(data, got):
        want = tuple(want.values()) if named else want
        assert len(row) == len(want)
        for w, g in zip(want, row):
            if isinstance(g, memoryview):
                g = bytes(g)
            assert same(w, g), (row[0], w, g)


def test_mixed_kinds_in_a_column_across_the_passes(conn):
    # One column holds ints and floats (sent as float8), another None in
    # every row of the first pass: each pass binds the types of its rows.
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE mixed (id int, f float8, t text)")
    rows = [(i, i if i % 2 else i + 0.5, None if i < 30000 else "t%d" % i) for i in range(40000)]
    cur.executemany("INSERT INTO mixed VALUES (?, ?, ?)", rows)
    assert cur.rowcount == len(rows)
    got = cur.execute("SELECT id, f, t FROM mixed ORDER BY id").fetchall()
    assert got == [(i, float(f), t) for i, f, t in rows]
    assert all(type(f) is float for _, f, _ in got)


def test_dict_rows_with_keys_in_any_order_and_case(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE keyed (a int, b text, c float8)")
    key_b = "".join(["b"])  # an equal key that is another object
    rows = [
        {"a": 1, "b": "one", "c": 1.5},
        {"c": 2.5, "a": 2, "b": "two"},
        {"A": 3, "B": "three", "C": 3.5},
        {"a": 4, key_b: "four", "c": 4.5},
        {"b": "five", "c": 5.5, "a": 5},
        {"a": 6, "b": "six", "c": 6.5},
    ]
    cur.executemany("INSERT INTO keyed VALUES (:a, :b, :c)", rows)
    assert cur.rowcount == 6
    assert cur.execute("SELECT a, b, c FROM keyed ORDER BY a").fetchall() == [
        (1, "one", 1.5), (2, "two", 2.5), (3, "three", 3.5), (4, "four", 4.5), (5, "five", 5.5), (6, "six", 6.5)]


@pytest.mark.parametrize("bad, message", [
    ({"a": 9, "b": "x", "z": 1.0}, "no value given for parameter `c` in parameter set 51"),
    ({"a": 9, "b": "x"}, "no value given for parameter `c`"),
    ({"a": 9, "b": "x", "c": "1.0", "d": 2.0}, "parameter 3 has values of the types float and Unicode"),
])
def test_a_bad_dict_row_sends_nothing(conn, bad, message):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE keyed2 (a int, b text, c float8)")
    rows = [{"a": i, "b": "r", "c": 0.5} for i in range(100)]
    rows.insert(50, bad)
    with pytest.raises(postgresql.Error, match=message):
        cur.executemany("INSERT INTO keyed2 VALUES (:a, :b, :c)", rows)
    assert cur.execute("SELECT count(*) FROM keyed2").fetchone() == (0,)
    del rows[50]
    cur.executemany("INSERT INTO keyed2 VALUES (:a, :b, :c)", rows)
    assert cur.execute("SELECT count(*), sum(a) FROM keyed2").fetchone() == (100, sum(range(100)))


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("failing_row", [0, 5, 14999, 15000, 29999])
def test_a_failing_row_leaves_none_of_the_batch(conn, autocommit, failing_row):
    # 30,000 rows of three parameters go in two passes of 15,000.
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS lx_em_fail")
    cur.execute("CREATE TABLE lx_em_fail (a int PRIMARY KEY, b text, c float8 CHECK (c >= 0))")
    try:
        conn.autocommit = autocommit
        cur.execute("INSERT INTO lx_em_fail VALUES (-1, 'before', 0)")
        rows = [(i, "r%d" % i, -1.0 if i == failing_row else float(i)) for i in range(30000)]
        with pytest.raises(postgresql.OperationalError) as info:
            cur.executemany("INSERT INTO lx_em_fail VALUES (?, ?, ?)", rows)
        assert info.value.error_code == "23514"
        # The session goes on: the statement before the batch stays (in the
        # open transaction when autocommit is off), the batch left nothing.
        assert cur.execute("SELECT count(*), min(a) FROM lx_em_fail").fetchone() == (1, -1)
        rows[failing_row] = (failing_row, "fixed", 0.5)
        cur.executemany("INSERT INTO lx_em_fail VALUES (?, ?, ?)", rows)
        assert cur.rowcount == 30000
        if not autocommit:
            conn.commit()
        assert cur.execute("SELECT count(*), sum(c) FROM lx_em_fail").fetchone() == (
            30001, sum(float(i) for i in range(30000) if i != failing_row) + 0.5)
    finally:
        conn.autocommit = True
        cur.execute("DROP TABLE IF EXISTS lx_em_fail")


@pytest.mark.parametrize("sql", [
    "INSERT INTO sel SELECT :a, :b",
    "INSERT INTO sel (a, b) SELECT :a, :b WHERE :a >= 0 RETURNING a",
])
def test_an_insert_without_a_values_list_runs_every_row(conn, sql):
    # Its rows cannot be joined into one statement: each runs on its own.
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE sel (a int, b text)")
    cur.executemany(sql, [(i, "r%d" % i) for i in range(5)])
    assert cur.rowcount == 5
    assert cur.execute("SELECT count(*), sum(a), min(b) FROM sel").fetchone() == (5, 10, "r0")


def test_an_insert_without_a_values_list_runs_all_rows_or_none(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE sel1 (a int)")
    with pytest.raises(postgresql.DatabaseError) as failed:
        cur.executemany("INSERT INTO sel1 SELECT 10 / :a", [(1,), (2,), (0,), (5,)])
    assert failed.value.error_code == "22012"
    assert cur.execute("SELECT count(*) FROM sel1").fetchone() == (0,)


def test_large_batches_while_the_server_writes_a_notice_per_row(conn):
    # About 6 MB of Bind messages one way and a notice for every row the
    # other way: neither side may wait on the other's full socket.
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE noisy (a int, b text, c float8)")
    cur.execute("""CREATE FUNCTION pg_temp.noisy_row() RETURNS trigger LANGUAGE plpgsql AS $$
                   BEGIN RAISE NOTICE 'row % %', NEW.a, repeat('n', 80); RETURN NEW; END $$""")
    cur.execute("CREATE TRIGGER noisy_row BEFORE INSERT ON noisy FOR EACH ROW EXECUTE FUNCTION pg_temp.noisy_row()")
    rows = [(i, "%08d" % i + "p" * 100, i * 0.25) for i in range(60000)]
    cur.executemany("INSERT INTO noisy VALUES (:a, :b, :c)", rows)
    assert cur.rowcount == len(rows)
    assert cur.execute("SELECT count(*), sum(a), sum(length(b)), sum(c) FROM noisy").fetchone() == (
        len(rows), sum(r[0] for r in rows), sum(len(r[1]) for r in rows), sum(r[2] for r in rows))
    assert cur.execute("SELECT 1").fetchone() == (1,)
