"""Rows of every fixed-width kind and of numerics, timestamps and text, many
enough that values fall on every position of the receive buffer (some split
across two reads): each value exact, nulls in their own columns, and the
same after a second execution on the connection."""
import datetime as dt
import math
from decimal import Decimal

import postgresql

# One row in five is null in one column, a different column each time.
SQL = ("SELECT g,"
       " CASE WHEN g %% 5 = 1 THEN NULL ELSE (g - 10000)::int4 * 214747 END,"
       " CASE WHEN g %% 5 = 2 THEN NULL ELSE (g::int8 - 10000) * 922337203685477 END,"
       " CASE WHEN g %% 5 = 3 THEN NULL ELSE (g - 10000) / 7.0::float8 END,"
       " CASE WHEN g %% 5 = 4 THEN NULL ELSE repeat('t', g %% 37) || g END,"
       " CASE WHEN g %% 5 = 0 THEN NULL ELSE timestamp '1999-12-31 23:59:59' + (g - 10000) * interval '37 minutes 0.000001 seconds' END,"
       " CASE WHEN g %% 5 = 1 THEN NULL ELSE ((g - 10000) * 1234567.891)::numeric * 10 ^ (g %% 9 - 4)::numeric END,"
       " CASE WHEN g %% 5 = 2 THEN NULL ELSE g %% 3 = 0 END"
       " FROM generate_series(1, %d) g ORDER BY g")


def expected(g):
    n = g - 10000
    numeric = Decimal(n) * Decimal("1234567.891") * Decimal(10) ** (g % 9 - 4)
    return [g,
            None if g % 5 == 1 else n * 214747,
            None if g % 5 == 2 else n * 922337203685477,
            None if g % 5 == 3 else n / 7.0,
            None if g % 5 == 4 else "t" * (g % 37) + str(g),
            None if g % 5 == 0 else dt.datetime(1999, 12, 31, 23, 59, 59) + n * dt.timedelta(minutes=37, microseconds=1),
            None if g % 5 == 1 else numeric,
            None if g % 5 == 2 else g % 3 == 0]


def check(rows, count):
    assert len(rows) == count
    for r in rows:
        want = expected(r[0])
        got = list(r)
        assert math.isclose(got[3], want[3], rel_tol=1e-15) if want[3] is not None else got[3] is None, r[0]
        got[3] = want[3]
        assert got == want, r[0]
        assert [type(v) for v in got if v is not None] == [type(v) for v in want if v is not None], r[0]


def test_many_rows_of_fixed_width_numeric_timestamp_and_text_values(conn):
    cur = conn.cursor()
    for _ in range(2):
        cur.execute(SQL % 20000)
        check(cur.fetchall(), 20000)
    cur.close()


def test_extreme_values_of_each_in_place_column(conn):
    cur = conn.cursor()
    cur.execute("SELECT (-2147483648)::int4, 2147483647::int4, (-9223372036854775808)::int8,"
                " 9223372036854775807::int8, 'NaN'::float8, '-Infinity'::float8, '-0'::float8,"
                " '0001-01-01 00:00:00'::timestamp, '9999-12-31 23:59:59.999999'::timestamp, 'NaN'::numeric,"
                " 0::numeric, -0.000000000000000000000001::numeric, 123456789012345678901234567890.5::numeric,"
                " true, false")
    r = cur.fetchone()
    assert r[:4] == (-2147483648, 2147483647, -9223372036854775808, 9223372036854775807)
    assert math.isnan(r[4]) and r[5] == -math.inf and math.copysign(1.0, r[6]) == -1.0
    assert r[7:9] == (dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999))
    assert r[9].is_nan() and r[10] == 0
    assert str(r[11]) == "-1E-24" and str(r[12]) == "123456789012345678901234567890.5"
    assert r[13:] == (True, False)
    # A timestamp Python cannot hold raises, and the connection goes on.
    for text in ("infinity", "-infinity"):
        try:
            cur.execute("SELECT 1::int4, '%s'::timestamp, 2::int8" % text)
            cur.fetchall()
            raise AssertionError("no error for " + text)
        except postgresql.DataError:
            pass
        cur.execute("SELECT 3::int4, timestamp '2001-02-03 04:05:06', 4::int8")
        assert cur.fetchall() == [(3, dt.datetime(2001, 2, 3, 4, 5, 6), 4)]
    cur.close()
