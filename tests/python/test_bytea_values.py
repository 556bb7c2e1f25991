"""Bytea columns as Python bytes: many rows of large values exact to the byte
(against the server's own md5 of each), nulls and empty values among them,
the same values after a scroll back and from a second query that finds the
memory of the first one reused."""
import hashlib

import pytest

import postgresql

# Sizes around the size from which fresh memory is prepared before it is
# filled (32 KB), the read buffer and the store's piece (64 KB), the large
# piece (1.06 MB) and a value of several MB; None is a null value.
SIZES = [0, None, 1, 32767, 32768, 32769, 50000, 65535, 65536, 65537, 200000, None, 1114112 + 9,
         5 * 1024 * 1024 + 3, 0, 50000, 50001]

SQL = ("SELECT g, CASE WHEN n IS NOT NULL THEN substring(decode(repeat(md5(g::text), n / 16 + 1), 'hex') "
       "FROM 1 FOR n) END AS data FROM unnest(:sizes::int4[]) WITH ORDINALITY AS s(n, g) ORDER BY g")
MD5_SQL = ("SELECT g, md5(substring(decode(repeat(md5(g::text), n / 16 + 1), 'hex') FROM 1 FOR n)) "
           "FROM unnest(:sizes::int4[]) WITH ORDINALITY AS s(n, g) ORDER BY g")


def sizes_literal():
    return "{" + ",".join("NULL" if n is None else str(n) for n in SIZES) + "}"


@pytest.fixture
def cur(conn):
    return conn.cursor()


def check(rows, digests):
    assert [r[0] for r in rows] == list(range(1, len(SIZES) + 1))
    for (g, data), size, (_, digest) in zip(rows, SIZES, digests):
        if size is None:
            assert data is None, g
            continue
        assert isinstance(data, bytes), g
        assert len(data) == size, g
        assert hashlib.md5(data).hexdigest() == digest, g


@pytest.mark.parametrize("form", ["fetchall", "fetchmany", "fetchone"])
def test_large_values_exact_after_a_scroll_and_again(cur, form):
    digests = cur.execute(MD5_SQL, {"sizes": sizes_literal()}).fetchall()
    for _ in range(2):
        cur.execute(SQL, {"sizes": sizes_literal()})
        if form == "fetchall":
            rows = cur.fetchall()
        elif form == "fetchmany":
            rows = []
            while batch := cur.fetchmany(4):
                rows += batch
        else:
            rows = list(iter(cur.fetchone, None))
        check(rows, digests)
        # The store kept every value: the same bytes once more.
        cur.scroll(0, "absolute")
        check(cur.fetchall(), digests)
        cur.scroll(len(SIZES) - 4, "absolute")
        assert [r[0] for r in cur.fetchall()] == list(range(len(SIZES) - 3, len(SIZES) + 1))
        del rows


def test_many_rows_of_50_kb_then_the_session_goes_on(cur):
    rows = cur.execute("SELECT g, decode(repeat(md5(g::text), 3125), 'hex') FROM generate_series(1, 300) g "
                       "ORDER BY g").fetchall()
    assert len(rows) == 300
    for g, data in rows:
        assert data == hashlib.md5(str(g).encode()).digest() * 3125, g
    assert cur.execute("SELECT :b::bytea", {"b": rows[7][1]}).fetchone()[0] == rows[7][1]


def test_a_backend_killed_between_large_values(pg_keys):
    # The server ends the session after two rows of 320 KB values: the
    # execute raises, and the connection takes no further work. (A link cut
    # inside a value is the C++ record set's test, through a relay.)
    conn = postgresql.connect(**pg_keys)
    cur = conn.cursor()
    with pytest.raises(postgresql.OperationalError):
        cur.execute("SELECT g, CASE WHEN g = 3 THEN pg_terminate_backend(pg_backend_pid())::text::bytea "
                    "ELSE decode(repeat(md5(g::text), 20000), 'hex') END FROM generate_series(1, 6) g ORDER BY g")
    assert "connected=False" in repr(conn)
    with pytest.raises((postgresql.OperationalError, postgresql.InterfaceError)):
        conn.cursor().execute("SELECT 1")
    conn.close()
