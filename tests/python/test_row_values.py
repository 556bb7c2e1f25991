"""Column values as rows bring them: each value exact whatever its size, null
values among non-null ones of the same column, and the same values again
after a scroll back."""
import datetime as dt
import random
from decimal import Decimal

import pytest

import postgresql

UTC = dt.timezone.utc


@pytest.fixture
def cur(conn):
    return conn.cursor()


# Numeric literals: the value that arrives must be the Decimal of the
# server's own text of it, digit for digit and with its scale.
NUMERICS = [
    ("zero", "0"),
    ("negative zero", "-0"),
    ("zero with scale", "0.0000"),
    ("negative zero with scale", "-0.000"),
    ("scale kept", "1.000"),
    ("trailing zeros of the scale", "1.10"),
    ("small fraction", "0.0001"),
    ("fraction below a group", "0.00001"),
    ("tiny", "0.000000000000000000001"),
    ("negative tiny", "-0.000000000000000000001"),
    ("one group", "9999"),
    ("group boundary", "10000"),
    ("two groups", "100000000"),
    ("leading zeros in the first group", "10000.5"),
    ("every digit", "99999999.9999"),
    ("mixed", "-123456789012345678901234567890.123456789"),
    ("power of ten", "1e100"),
    ("integer with zeros inside", "100000000000000000001"),
    ("fraction with zeros inside", "0.100000000001"),
    ("large exponent", "1e600"),
    ("long fraction", "1e-300"),
    ("large scale", "round(1.5, 200)"),
    ("long integer and fraction", "(repeat('7', 120) || '.' || repeat('3', 60))::numeric"),
    ("NaN", "'NaN'::numeric"),
    ("Infinity", "'Infinity'::numeric"),
    ("-Infinity", "'-Infinity'::numeric"),
]


@pytest.mark.parametrize("literal", [n[1] for n in NUMERICS], ids=[n[0] for n in NUMERICS])
def test_numerics_arrive_as_the_decimal_of_their_text(cur, literal):
    value, text = cur.execute("SELECT v, v::text FROM (SELECT (%s)::numeric AS v) s" % literal).fetchone()
    assert isinstance(value, Decimal)
    want = Decimal(text)
    if want.is_nan():
        assert value.is_nan()
    else:
        assert value == want and str(value) == str(want)


def test_numerics_are_exact_whatever_the_decimal_context_of_the_thread(cur):
    # A narrow context that traps rounding: the values are still the server's
    # digits, nothing is raised and the context's flags stay clear.
    import decimal
    literals = [n[1] for n in NUMERICS]
    sql = "SELECT %s" % ", ".join("(%s)::numeric, (%s)::numeric::text" % (lit, lit) for lit in literals)
    with decimal.localcontext() as ctx:
        ctx.clear_flags()
        ctx.prec = 3
        ctx.Emax, ctx.Emin = 10, -10
        ctx.traps[decimal.Inexact] = ctx.traps[decimal.Rounded] = ctx.traps[decimal.Clamped] = True
        row = cur.execute(sql).fetchone()
        assert not any(ctx.flags.values())
    for (name, _), value, text in zip(NUMERICS, row[0::2], row[1::2]):
        assert type(value) is Decimal, name
        assert str(value) == str(Decimal(text)), name


def test_numeric_columns_of_many_rows_match_their_text(cur):
    rows = cur.execute("SELECT a, a::text, b, b::text, c, c::text FROM (SELECT (g * 3.14159)::numeric(12, 4) a, "
                       "g::numeric / 7 b, (g - 500) * 0.5 c FROM generate_series(1, 1000) g) s").fetchall()
    assert len(rows) == 1000
    for row in rows:
        for value, text in zip(row[0::2], row[1::2]):
            assert str(value) == str(Decimal(text))


def same_decimal(value, want):
    """value is want in every respect that a program can see: type, sign,
    digits and exponent, text, hash, and the results of arithmetic."""
    assert type(value) is Decimal
    assert value.as_tuple() == want.as_tuple()
    assert str(value) == str(want) and repr(value) == repr(want)
    assert hash(value) == hash(want)
    import decimal
    with decimal.localcontext() as ctx:
        ctx.prec = 200
        assert value == want and -value == -want and value.adjusted() == want.adjusted()
        assert value + want == want + want and (value * 3).as_tuple() == (want * 3).as_tuple()
        assert value.quantize(Decimal("0.01")) == want.quantize(Decimal("0.01"))


def test_numerics_of_every_size_around_the_machine_word_edges(cur):
    # Coefficients of 1 to 80 digits (19 decimal digits are one word of the
    # value), each with its point at every few places, signed both ways.
    literals = []
    for size in list(range(1, 24)) + [37, 38, 39, 56, 57, 75, 76, 77, 80]:
        digits = ("9876543210" * 8)[:size]
        for point in sorted({0, 1, size // 2, size - 1, size}):
            text = digits[:size - point] + ("." + digits[size - point:] if point else "")
            if text.startswith("."):
                text = "0" + text
            literals += [text, "-" + text]
    literals += ["1." + "0" * 18, "1." + "0" * 19, "9" * 19, "1" + "0" * 19, "9" * 19 + ".9", "0." + "0" * 30 + "1",
                 "1" + "0" * 40, "-0.0000000000000000000000", "18446744073709551615", "18446744073709551616"]
    sql = "SELECT v, v::text FROM unnest(%s::numeric[]) v" % ("ARRAY[%s]" % ", ".join("'%s'" % t for t in literals))
    rows = cur.execute(sql).fetchall()
    assert len(rows) == len(literals)
    for value, text in rows:
        same_decimal(value, Decimal(text))


def test_numerics_of_random_sizes_and_scales(cur):
    # numeric values that the server computes, with scales it pads: integer
    # parts of 0 to 30 digits, fractions of 0 to 25, padded scales up to 30.
    rows = cur.execute(
        "SELECT v, v::text FROM (SELECT round(((random() - 0.5) * 10 ^ (g % 31))::numeric, (g * 7) % 26) "
        "* (CASE WHEN g % 3 = 0 THEN 1 ELSE 1.000000 END) AS v FROM generate_series(1, 4000) g) s").fetchall()
    assert len(rows) == 4000
    for value, text in rows:
        same_decimal(value, Decimal(text))


NUMERIC_POS, NUMERIC_NEG, NUMERIC_NAN = 0x0000, 0x4000, 0xC000


def numeric_fields():
    """Numeric values by their fields (sign, weight, display scale, base-10000
    digits), also ones that no server sends: leading and trailing zero
    groups, digits beyond the display scale, a weight far from the digits,
    a negative zero, the largest scale."""
    cases = [
        (NUMERIC_POS, 0, 0, []), (NUMERIC_NEG, 0, 4, []), (NUMERIC_NEG, 3, 2, [0, 0]),
        (NUMERIC_POS, 0, 0, [0, 0, 0, 0, 0]), (NUMERIC_POS, -1, 0, [0, 0, 0, 0, 0]),
        (NUMERIC_POS, -1, 20, [1, 0, 0, 0, 0]), (NUMERIC_POS, -1, 0, [1234, 5678, 0, 0, 0]),
        (NUMERIC_POS, 0, 1, [1, 2345, 6789]), (NUMERIC_NEG, 4, 0, [9999, 9999, 9999, 9999, 9999]),
        (NUMERIC_POS, 4, 0, [1844, 6744, 737, 955, 1615]), (NUMERIC_POS, 4, 0, [1844, 6744, 737, 955, 1616]),
        (NUMERIC_POS, 4, 0, [999, 9999, 9999, 9999, 9999]), (NUMERIC_POS, 4, 0, [1000, 0, 0, 0, 0]),
        (NUMERIC_POS, 20, 0, [7]), (NUMERIC_POS, -20, 0, [7]), (NUMERIC_POS, -20, 90, [7]),
        (NUMERIC_POS, 0, 18, [1]), (NUMERIC_POS, 0, 19, [1]), (NUMERIC_POS, 1, 16, [1]),
        (NUMERIC_POS, 0, 16383, [1]), (NUMERIC_NEG, -32768, 5, [1]), (NUMERIC_POS, 32767, 0, [1]),
        (NUMERIC_NAN, 0, 0, []),
    ]
    rng = random.Random(20261219)
    for _ in range(20000):
        count = rng.randint(0, 7)
        digits = [rng.choice([0, 0, 9999, rng.randint(0, 9999), rng.randint(0, 99)]) for _ in range(count)]
        cases.append((rng.choice([NUMERIC_POS, NUMERIC_NEG]), rng.randint(-8, 8), rng.randint(0, 24), digits))
    return cases


def test_numerics_by_their_fields_match_the_decimal_of_their_text():
    import _lxpytest
    for sign, weight, dscale, digits in numeric_fields():
        fetched, by_text = _lxpytest.numeric_decimals(sign, weight, dscale, digits)
        case = (sign, weight, dscale, digits)
        assert type(fetched) is Decimal and type(by_text) is Decimal, case
        if by_text.is_nan():
            assert fetched.is_nan(), case
            continue
        assert fetched.as_tuple() == by_text.as_tuple(), case
        assert str(fetched) == str(by_text) and hash(fetched) == hash(by_text), case


# A column whose rows alternate between null and a value: each value object
# of the record set carries its own null flag.
NULLABLE_COLUMNS = [
    ("int2", "(g - 15)::int2", lambda g: g - 15),
    ("int4", "g * -100000", lambda g: g * -100000),
    ("int8", "g * 1000000000000", lambda g: g * 1000000000000),
    ("float8", "(g / 4.0)::float8", lambda g: g / 4),
    ("bool", "g % 2 = 0", lambda g: g % 2 == 0),
    ("ascii text", "'value ' || g", lambda g: "value %d" % g),
    ("varchar", "('v' || g)::varchar(8)", lambda g: "v%d" % g),
    ("numeric", "(g * 1.25)::numeric", lambda g: Decimal(g) * Decimal("1.25")),
    ("date", "date '2024-02-28' + g", lambda g: dt.date(2024, 2, 28) + dt.timedelta(days=g)),
    ("time", "time '10:00' + g * interval '1 minute'",
     lambda g: (dt.datetime(2000, 1, 1, 10) + dt.timedelta(minutes=g)).time()),
    ("timetz", "(time '10:00' + g * interval '1 minute')::timetz AT TIME ZONE 'UTC'",
     lambda g: (dt.datetime(2000, 1, 1, 10) + dt.timedelta(minutes=g)).time()),
    ("timestamp", "timestamp '2020-01-01' + g * interval '1.5 seconds'",
     lambda g: dt.datetime(2020, 1, 1) + dt.timedelta(seconds=1.5 * g)),
    ("timestamptz", "timestamptz '2020-01-01 00:00+00' + g * interval '1 hour'",
     lambda g: dt.datetime(2020, 1, 1, tzinfo=UTC) + dt.timedelta(hours=g)),
    ("text", "'wert ä ' || g", lambda g: "wert ä %d" % g),
    ("bytea", "decode(lpad(to_hex(g), 8, '0'), 'hex')", lambda g: g.to_bytes(4, "big")),
]


@pytest.mark.parametrize("sqltype, expr, expected", NULLABLE_COLUMNS, ids=[c[0] for c in NULLABLE_COLUMNS])
def test_nulls_among_values_of_a_column(cur, sqltype, expr, expected):
    sql = "SELECT g, CASE WHEN g %% 3 = 0 THEN NULL ELSE %s END FROM generate_series(1, 30) g ORDER BY g" % expr
    rows = cur.execute(sql).fetchall()
    assert len(rows) == 30
    for g, v in rows:
        if g % 3 == 0:
            assert v is None, g
        else:
            got = v.replace(tzinfo=None) if sqltype == "timetz" else v
            assert got == expected(g) and type(got) is type(expected(g)), g
    # The same values once more after a scroll back to the start.
    cur.scroll(0, "absolute")
    assert cur.fetchall() == rows


def test_each_column_has_its_own_nulls(cur):
    # Columns of plain values side by side, null in different rows: each
    # value and each null belongs to its own column.
    kinds = [("int4", "g", int), ("int8", "g * 3", int), ("float8", "g / 2.0", float), ("bool", "g > 10", bool),
             ("text", "'t' || g", str), ("int2", "g - 1", int), ("bytea", "int4send(g)", bytes)]
    cols = ", ".join("CASE WHEN g %% %d = 0 THEN NULL ELSE (%s)::%s END" % (i + 2, expr, sqltype)
                     for i, (sqltype, expr, _) in enumerate(kinds))
    rows = cur.execute("SELECT %s FROM generate_series(1, 60) s(g) ORDER BY s.g" % cols).fetchall()
    for g, row in enumerate(rows, 1):
        for i, ((_, _, kind), value) in enumerate(zip(kinds, row)):
            if g % (i + 2) == 0:
                assert value is None, (g, i)
            else:
                assert type(value) is kind, (g, i)
    assert [r[0] for r in rows[:4]] == [1, None, 3, None] and rows[4][6] == (5).to_bytes(4, "big")


# Timestamps of rows that stay on one day, cross midnight, jump between
# days far apart and come back: each row's own date and time.
TIMESTAMP_ROWS = [
    ("seconds across midnight", "timestamp '2020-01-01 23:59:55' + g * interval '1 second'",
     lambda g: dt.datetime(2020, 1, 1, 23, 59, 55) + dt.timedelta(seconds=g)),
    ("days far apart in turn", "CASE WHEN g % 2 = 0 THEN timestamp '1900-02-28 12:00' + g * interval '1 hour' "
     "ELSE timestamp '2400-02-29 00:00:00.000001' - g * interval '1 microsecond' END",
     lambda g: dt.datetime(1900, 2, 28, 12) + dt.timedelta(hours=g) if g % 2 == 0
     else dt.datetime(2400, 2, 29, 0, 0, 0, 1) - dt.timedelta(microseconds=g)),
    ("before and after 2000-01-01", "timestamp '2000-01-01' + (g - 10) * interval '7 hours 1 microsecond'",
     lambda g: dt.datetime(2000, 1, 1) + (g - 10) * dt.timedelta(hours=7, microseconds=1)),
    ("timestamptz across midnight", "timestamptz '2024-02-28 22:00+00' + g * interval '17 minutes'",
     lambda g: dt.datetime(2024, 2, 28, 22, tzinfo=UTC) + dt.timedelta(minutes=17 * g)),
    ("timestamptz days apart in turn", "CASE WHEN g % 3 = 0 THEN timestamptz '1960-06-30 23:00+00' + g * "
     "interval '1 minute' ELSE timestamptz '2038-01-19 03:14:07+00' + g * interval '1 day' END",
     lambda g: dt.datetime(1960, 6, 30, 23, tzinfo=UTC) + dt.timedelta(minutes=g) if g % 3 == 0
     else dt.datetime(2038, 1, 19, 3, 14, 7, tzinfo=UTC) + dt.timedelta(days=g)),
]


@pytest.mark.parametrize("expr, expected", [t[1:] for t in TIMESTAMP_ROWS], ids=[t[0] for t in TIMESTAMP_ROWS])
def test_timestamps_of_consecutive_rows(cur, expr, expected):
    rows = cur.execute("SELECT g, %s FROM generate_series(0, 40) s(g) ORDER BY s.g" % expr).fetchall()
    assert len(rows) == 41
    for g, value in rows:
        want = expected(g)
        assert (value, value.utcoffset()) == (want, want.utcoffset()), g


# Bytea and text values of every size around the store's piece size.
SIZES = [0, 1, 255, 65535 - 32, 65536 - 32, 65536, 65537, 200000, 1114112 + 7]


@pytest.mark.parametrize("size", SIZES)
def test_bytea_and_text_of_every_size(cur, size):
    data, text = cur.execute(
        "SELECT substring(decode(repeat(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), :n / 256 + 1), 'hex') "
        "FROM 1 FOR :n), left(repeat('aé€𝄞', :n / 4 + 1), :n) FROM generate_series(0, 255) b",
        {"n": size}).fetchone()
    assert isinstance(data, bytes) and data == (bytes(range(256)) * (size // 256 + 1))[:size]
    assert isinstance(text, str) and text == ("aé€𝄞" * (size // 4 + 1))[:size]


def test_bytea_rows_of_50_kb_each_exact(cur):
    rows = cur.execute("SELECT g, decode(repeat(md5(g::text), 3125), 'hex') FROM generate_series(1, 40) g "
                       "ORDER BY g").fetchall()
    import hashlib
    for g, data in rows:
        assert data == hashlib.md5(str(g).encode()).digest() * 3125


def test_a_failed_conversion_leaves_the_rows_readable(cur):
    # A value Python cannot hold is a DataError; the values of the other rows
    # are unchanged and the session goes on.
    cur.execute("SELECT g, CASE WHEN g = 2 THEN 'infinity'::timestamp ELSE timestamp '2020-01-01' + g * "
                "interval '1 day' END FROM generate_series(1, 3) g ORDER BY g")
    assert cur.fetchone() == (1, dt.datetime(2020, 1, 2))
    with pytest.raises(postgresql.DataError):
        cur.fetchone()
    assert cur.execute("SELECT 1.50::numeric, NULL::numeric").fetchone() == (Decimal("1.50"), None)
