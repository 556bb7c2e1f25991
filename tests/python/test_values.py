"""Values both ways: each mapped type from Python to the server and back,
with its limits, and the values that cannot cross without change."""
import datetime as dt
import decimal
import math
from decimal import Decimal

import pytest

import postgresql

try:
    from zoneinfo import ZoneInfo
except ImportError:  # pragma: no cover
    ZoneInfo = None

UTC = dt.timezone.utc


def one(cur, sql, *params):
    return cur.execute(sql, *params).fetchone()[0]


@pytest.fixture
def cur(conn):
    return conn.cursor()


# (SQL type, value bound, value expected back)
ROUND_TRIPS = [
    ("int2", -32768, -32768),
    ("int2", 32767, 32767),
    ("int4", -2**31, -2**31),
    ("int4", 2**31 - 1, 2**31 - 1),
    ("int8", -2**63, -2**63),
    ("int8", 2**63 - 1, 2**63 - 1),
    ("float8", 1.5e308, 1.5e308),
    ("float8", -0.0, -0.0),
    ("float8", 5e-324, 5e-324),
    ("float4", 0.5, 0.5),
    ("bool", True, True),
    ("bool", False, False),
    ("text", "", ""),
    ("text", "äöü €𝄞", "äöü €𝄞"),
    ("text", "x" * 65535, "x" * 65535),
    ("text", "y" * 65536, "y" * 65536),
    ("varchar(5)", "abc", "abc"),
    ("char(5)", "ab", "ab"),
    ("bytea", bytes(range(256)), bytes(range(256))),
    ("bytea", b"", b""),
    ("bytea", bytearray(b"\x00\xff"), b"\x00\xff"),
    ("date", dt.date(1, 1, 1), dt.date(1, 1, 1)),
    ("date", dt.date(9999, 12, 31), dt.date(9999, 12, 31)),
    ("date", dt.date(2000, 2, 29), dt.date(2000, 2, 29)),
    ("time", dt.time(0, 0), dt.time(0, 0)),
    ("time", dt.time(23, 59, 59, 999999), dt.time(23, 59, 59, 999999)),
    ("timestamp", dt.datetime(2024, 3, 31, 2, 30, 0, 1), dt.datetime(2024, 3, 31, 2, 30, 0, 1)),
    ("timestamp", dt.datetime(1, 1, 1), dt.datetime(1, 1, 1)),
    ("timestamp", dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ("timestamp", dt.datetime(1969, 12, 31, 23, 59, 59, 500000), dt.datetime(1969, 12, 31, 23, 59, 59, 500000)),
    ("numeric", Decimal("0.1"), Decimal("0.1")),
    ("numeric", Decimal("-123456789012345678901234567890.123456789"),
     Decimal("-123456789012345678901234567890.123456789")),
    ("numeric", Decimal("1E+30"), Decimal("1000000000000000000000000000000")),
    ("numeric", Decimal("1.000"), Decimal("1.000")),
    ("numeric", Decimal("NaN"), "NaN"),
    ("numeric", Decimal("Infinity"), Decimal("Infinity")),
    ("numeric", Decimal("-Infinity"), Decimal("-Infinity")),
    ("numeric", 2**62, Decimal(2**62)),
    ("interval", dt.timedelta(days=3, seconds=4, microseconds=5), "3 days 00:00:04.000005"),
    ("interval", dt.timedelta(days=-1), "-1 days"),
]


@pytest.mark.parametrize("sqltype, value, expected", ROUND_TRIPS,
                         ids=["%s-%d" % (t[0], i) for i, t in enumerate(ROUND_TRIPS)])
def test_round_trip(cur, sqltype, value, expected):
    got = one(cur, "SELECT CAST(:v AS %s)" % sqltype, (value,))
    if expected == "NaN":
        assert isinstance(got, Decimal) and got.is_nan()
        return
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, float) and expected == 0:
        assert math.copysign(1, got) == math.copysign(1, expected)
    # The same value through a table column, by name.
    cur.execute("CREATE TEMP TABLE IF NOT EXISTS rt (v %s)" % sqltype)
    cur.execute("DELETE FROM rt")
    cur.execute("INSERT INTO rt VALUES (:v)", {"v": value})
    if sqltype.startswith("char("):
        expected = expected.ljust(int(sqltype[5:-1]))[: len(expected)]
    assert one(cur, "SELECT v FROM rt") == expected
    cur.execute("DROP TABLE rt")


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
@pytest.mark.parametrize("sqltype", ["float8", "float4"])
def test_float_specials(cur, sqltype, value):
    got = one(cur, "SELECT CAST(:v AS %s)" % sqltype, (value,))
    assert (math.isnan(got) and math.isnan(value)) or got == value
    assert one(cur, "SELECT CAST(:v AS %s)::text" % sqltype, (value,)) in ("NaN", "Infinity", "-Infinity")


def test_integers_beyond_bigint_go_as_numeric(cur):
    # As the same number written in the statement: numeric, which an int8
    # context refuses on the server.
    for value in (2**63, -2**63 - 1, 10**30):
        assert cur.execute("SELECT :v, pg_typeof(:v)::text", (value,)).fetchone() == (Decimal(value), "numeric")
        with pytest.raises(postgresql.DatabaseError, match="out of range") as failed:
            cur.execute("SELECT :v::int8", (value,))
        assert failed.value.error_code == "22003"
    # In a numeric context the value goes as a decimal.
    assert one(cur, "SELECT :v::numeric + 1", (Decimal(2**64),)) == Decimal(2**64 + 1)


def test_int8_overflow_on_the_server_is_an_error(cur):
    with pytest.raises(postgresql.OperationalError) as failed:
        cur.execute("SELECT :v::int8 + 1", (2**63 - 1,))
    assert failed.value.error_code == "22003"


def test_numeric_of_1000_digits_both_ways(cur):
    digits = "9" * 500 + "." + "1" * 499 + "7"
    value = Decimal(digits)
    with decimal.localcontext() as ctx:
        ctx.prec = 2000
        got = one(cur, "SELECT :v::numeric", (value,))
        assert got == value and str(got) == digits
        assert one(cur, "SELECT (:v::numeric)::text", (value,)) == digits
        assert one(cur, "SELECT repeat('3', 1000)::numeric") == Decimal("3" * 1000)


def test_numeric_column_arrives_exact(cur):
    assert one(cur, "SELECT 0.1::numeric + 0.2::numeric") == Decimal("0.3")
    assert one(cur, "SELECT 12.30::numeric(10, 2)") == Decimal("12.30")


def test_money_is_exact(cur):
    assert one(cur, "SELECT 12.34::money") == Decimal("12.34")
    assert one(cur, "SELECT (-0.01)::money") == Decimal("-0.01")
    # The largest amounts that the stored form still tells apart (beyond,
    # test_result_audit shows them refused rather than a cent off).
    assert one(cur, "SELECT 70368744177663.99::money") == Decimal("70368744177663.99")
    assert one(cur, "SELECT (-70368744177663.99)::money") == Decimal("-70368744177663.99")
    assert one(cur, "SELECT CAST(:v AS numeric)::money", (Decimal("1234567.89"),)) == Decimal("1234567.89")


def test_aware_datetimes_use_their_own_offset(cur):
    cases = [dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
             dt.datetime(2024, 7, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8)))]
    if ZoneInfo is not None:
        ny = ZoneInfo("America/New_York")
        # Both sides of the spring and the autumn change, and the repeated hour.
        cases += [dt.datetime(2024, 3, 10, 1, 59, tzinfo=ny), dt.datetime(2024, 3, 10, 3, 0, tzinfo=ny),
                  dt.datetime(2024, 11, 3, 1, 30, tzinfo=ny), dt.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=ny)]
    for value in cases:
        got = one(cur, "SELECT :v::timestamptz", (value,))
        # Instants compare by timestamp(): Python never calls a value in a
        # repeated hour equal to one of another zone.
        assert got.tzinfo is not None and got.timestamp() == value.timestamp(), value
        utc = one(cur, "SELECT (:v::timestamptz AT TIME ZONE 'UTC')::text", (value,))
        assert utc == value.astimezone(UTC).replace(tzinfo=None).isoformat(" ")


def test_timestamptz_and_timetz_come_with_tzinfo(cur):
    got = one(cur, "SELECT '2024-06-01 12:00:00+02'::timestamptz")
    assert got.tzinfo is not None and got == dt.datetime(2024, 6, 1, 10, tzinfo=UTC)
    t = one(cur, "SELECT '12:34:56.789+02'::timetz")
    assert t.tzinfo is not None and t.utcoffset() is not None
    back = one(cur, "SELECT (:v::timetz)::text", (dt.time(1, 2, 3, tzinfo=dt.timezone(dt.timedelta(hours=3))),))
    assert back == "01:02:03+03"


def test_values_python_cannot_hold_are_data_errors(cur):
    for sql in ("SELECT '0044-03-15 BC'::date", "SELECT 'infinity'::timestamp", "SELECT '-infinity'::date",
                "SELECT '0001-01-01 00:00:00 BC'::timestamptz", "SELECT '24:00:00'::time"):
        with pytest.raises(postgresql.DataError):
            cur.execute(sql).fetchall()
    # The text form of such values stays readable.
    assert one(cur, "SELECT '0044-03-15 BC'::date::text") == "0044-03-15 BC"


@pytest.mark.parametrize("sql, expected", [
    ("SELECT 4000000000::oid", 4000000000),
    ("SELECT 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
    ("SELECT '{\"a\": [1, 2]}'::json", '{"a": [1, 2]}'),
    ("SELECT '{\"a\": [1, 2]}'::jsonb", '{"a": [1, 2]}'),
    ("SELECT ARRAY[1, 2, NULL]", "{1,2,NULL}"),
    ("SELECT ARRAY['a b', 'c']", '{"a b",c}'),
    ("SELECT ROW(1, 'x', NULL)", "(1,x,)"),
    ("SELECT '1 year 2 mons 3 days 04:05:06'::interval", "1 year 2 mons 3 days 04:05:06"),
    ("SELECT NULL", None),
    ("SELECT NULL::int8", None),
    ("SELECT NULL::bytea", None),
    ("SELECT NULL::numeric", None),
    ("SELECT NULL::timestamptz", None),
])
def test_other_types_arrive_as_their_python_form(cur, sql, expected):
    assert one(cur, sql) == expected


def test_oid_and_uuid_parameters(cur):
    assert one(cur, "SELECT :v::oid", (4000000000,)) == 4000000000
    u = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"
    assert one(cur, "SELECT :v::uuid", (u,)) == u
    assert one(cur, "SELECT (:v::jsonb)->>'k'", ('{"k": "v"}',)) == "v"
    assert one(cur, "SELECT (:v::int[])[2]", ("{5,6}",)) == 6


def test_null_parameters(cur):
    assert cur.execute("SELECT :a::int IS NULL, :b::text IS NULL", (None, None)).fetchone() == (True, True)


def test_binary_objects(cur):
    b = postgresql.Binary(bytes(range(256)))
    assert one(cur, "SELECT :v::bytea", (b,)) == bytes(range(256))


def test_naive_datetime_and_time_parameters(cur):
    value = dt.datetime(2020, 2, 29, 23, 59, 59, 123456)
    assert one(cur, "SELECT (:v::timestamp)::text", (value,)) == "2020-02-29 23:59:59.123456"
    assert one(cur, "SELECT (:v::time)::text", (dt.time(7, 8, 9, 10),)) == "07:08:09.00001"
    assert one(cur, "SELECT (:v::date)::text", (dt.date(1, 1, 1),)) == "0001-01-01"


def test_type_mismatches_are_refused(cur):
    with pytest.raises(postgresql.OperationalError):
        cur.execute("SELECT :v::int", ("not a number",))
    cur.execute("SELECT 1")  # the connection goes on


# Type-cast rules: a column read into another Python type is converted from
# its stored value by the data-type converters (the full table of casts is in
# test_type_casts.py).
@pytest.mark.parametrize("sql, cast, expected", [
    ("SELECT '12'::text AS a", int, 12),
    ("SELECT '12'::varchar AS a", int, 12),
    ("SELECT '1.5'::text AS a", float, 1.5),
    ("SELECT 7::int4 AS a", float, 7.0),
    ("SELECT 12::int4 AS a", str, "12"),
    ("SELECT (-9223372036854775807 - 1)::int8 AS a", str, "-9223372036854775808"),
    ("SELECT 1.5::float8 AS a", str, "1.5"),
    ("SELECT -1234567890.12::numeric(12, 2) AS a", str, "-1234567890.12"),
    ("SELECT 12345678901234567890.5::numeric AS a", str, "12345678901234567890.5"),
    ("SELECT DATE '2024-02-29' AS a", str, "2024-02-29"),
    ("SELECT true AS a", str, "True"),
    ("SELECT INTERVAL '1 year 2 mons 3 days 04:05:06.789' AS a", str, "1 year 2 mons 3 days 04:05:06.789"),
])
def test_type_cast_rules_read_the_text_form(conn, sql, cast, expected):
    cur = conn.cursor()
    cur.addtypecast({"a": cast})
    got = cur.execute(sql).fetchone()[0]
    assert type(got) is cast and got == expected


def test_a_failed_type_cast_raises_data_error_and_the_session_goes_on(conn):
    cur = conn.cursor()
    cur.addtypecast({"a": int})
    with pytest.raises(postgresql.DataError, match="x is an invalid integer value"):
        cur.execute("SELECT :v::text AS a", {"v": "x"}).fetchall()
    assert cur.execute("SELECT :v::text AS a", {"v": "13"}).fetchall() == [(13,)]
    # A bad value among many rows: the rows behind it are still read off the
    # link, and the next statement of the session runs.
    with pytest.raises(postgresql.DataError):
        cur.execute("SELECT CASE WHEN i = 500 THEN 'x' ELSE i::text END AS a FROM generate_series(1, 5000) i").fetchall()
    assert cur.execute("SELECT count(*)::text AS a FROM generate_series(1, 5000)").fetchone() == (5000,)
    assert conn.cursor().execute("SELECT 1").fetchone() == (1,)
