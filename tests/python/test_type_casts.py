"""Type-cast rules against the real server: each cast compared with the
answer of the data-type converter for the same stored value, failed casts,
rules changed between two runs of one text, and what the rules do to the
session."""
import datetime as dt
import struct
from decimal import Decimal

import pytest

import _lxpytest
import postgresql

# Data-type codes of the record store (the storage a value has before the
# rule's converter presents it).
dtString, dtExtString, dtInt16, dtInt32, dtInt64, dtFloat = 1, 2, 8, 9, 10, 16
dtDate, dtDateTime, dtSQLTimeStamp, dtBoolean, dtBytes, dtBlob, dtMemo = 21, 23, 24, 26, 27, 31, 32
dtPgNumeric, dtPgDate, dtPgTime, dtPgTimeStamp, dtPyTime = 105, 109, 110, 111, 251

# The data type each Python target of addtypecast asks for; an int asks for
# a string of that length.
TARGETS = {int: dtInt64, float: dtFloat, str: dtString, bytes: dtBytes, postgresql.binary: dtBlob,
           dt.date: dtDate, dt.time: dtPyTime, dt.datetime: dtSQLTimeStamp, bool: dtBoolean}


def target_of(cast):
    return (dtString, cast) if isinstance(cast, int) and not isinstance(cast, bool) else (TARGETS[cast], -1)


def decoded(target, data):
    """A converter's destination bytes as the Python value they hold."""
    if target == dtInt64:
        return struct.unpack_from("<q", data)[0]
    if target == dtFloat:
        return struct.unpack_from("<d", data)[0]
    if target == dtBoolean:
        return struct.unpack_from("<h", data)[0] != 0
    if target == dtString:
        return data.decode()
    if target == dtBytes:
        return data
    if target == dtBlob:
        return postgresql.Binary(data)
    if target == dtDate:
        return dt.date.fromordinal(struct.unpack_from("<i", data)[0])
    if target == dtPyTime:
        h, m, s, us = struct.unpack_from("<HHHxxI", data)
        return dt.time(h, m, s, us)
    if target == dtSQLTimeStamp:
        return dt.datetime(*struct.unpack_from("<HHHHHHI", data))
    raise AssertionError(target)


def converter_answer(stored, cast, source):
    """What the converters give for the stored value: the stored type's
    converter to the target, or, where there is none, its converter to text
    and the text's converter to the target."""
    target, length = target_of(cast)
    answer = _lxpytest.convert(stored, target, source, length)
    if answer is None:
        status, text = _lxpytest.convert(stored, dtString, source)
        assert status == 0
        answer = _lxpytest.convert(dtString, target, text.decode(), length)
    status, data = answer
    # A text cut to the rule's length (9, 2), or a date or time part left out
    # (3), is the value the rule asks for.
    assert status in (0, 3) or (length >= 0 and status in (2, 9))
    return decoded(target, data)


def server_text(conn, sql):
    return conn.cursor().execute("SELECT (%s)::text" % sql).fetchone()[0]


def fetched(conn, sql, cast, where):
    """The value of sql's column v under a rule of the cursor or of the
    connection."""
    cur = conn.cursor()
    (cur if where == "cursor" else conn).addtypecast("v", cast)
    try:
        return cur.execute("SELECT %s AS v" % sql).fetchone()[0]
    finally:
        if where == "connection":
            conn.cleartypecast()


# (SQL of the value, cast, how the value is stored under the rule, the
# source the converter is given (None: the server's text of the value), the
# value the cast gives). The stored type is the PostgreSQL fetch rule's for
# the column type and the cast's data type, else the column's own.
CASTS = [
    ("'true'::text", bool, dtMemo, None, True),
    ("'false'::text", bool, dtMemo, None, False),
    ("' 42 '::text", int, dtMemo, None, 42),
    ("'1.5'::text", float, dtMemo, None, 1.5),
    ("'abc'::text", 2, dtMemo, None, "ab"),
    ("'ab'::text", bytes, dtMemo, None, b"ab"),
    ("'2024-02-29'::text", dt.date, dtMemo, None, dt.date(2024, 2, 29)),
    ("'2024-02-29 10:11:12.5'::text", dt.datetime, dtMemo, None, dt.datetime(2024, 2, 29, 10, 11, 12, 500000)),
    ("'12:30:15'::text", dt.time, dtMemo, None, dt.time(12, 30, 15)),  # through its text
    ("'12:30:15.25'::varchar(12)", dt.time, dtString, None, dt.time(12, 30, 15, 250000)),
    ("'12:30'::varchar(40)", dt.time, dtExtString, None, dt.time(12, 30)),
    ("'1'::varchar(5)", bool, dtString, None, True),
    ("'17'::varchar(5)", int, dtString, None, 17),
    ("'abc'::char(3)", 1, dtString, None, "a"),
    ("1::int4", bool, dtInt32, 1, True),
    ("12::int4", bool, dtInt32, 12, True),
    ("0::int4", bool, dtInt32, 0, False),
    ("12::int4", 1, dtInt32, 12, "1"),
    ("12::int4", str, dtInt32, 12, "12"),
    ("12::int4", float, dtInt32, 12, 12.0),
    ("12::int4", bytes, dtInt32, 12, b"\x0c\x00\x00\x00"),
    ("(-9223372036854775807 - 1)::int8", str, dtInt64, -9223372036854775808, "-9223372036854775808"),
    ("2.0::float8", int, dtFloat, 2.0, 2),
    ("1.5::float8", str, dtFloat, 1.5, "1.5"),
    ("true", int, dtBoolean, True, 1),
    ("true", str, dtBoolean, True, "True"),
    ("1.5::numeric", str, dtPgNumeric, None, "1.5"),
    ("12::numeric", int, dtPgNumeric, None, 12),  # through its text
    ("12::numeric(4, 0)", int, dtInt16, 12, 12),
    ("DATE '2024-02-29'", str, dtPgDate, None, "2024-02-29"),
    ("DATE '2024-02-29'", dt.datetime, dtDate, dt.date(2024, 2, 29), dt.datetime(2024, 2, 29)),
    ("TIMESTAMP '2024-02-29 10:11:12.5'", dt.date, dtDateTime, dt.datetime(2024, 2, 29, 10, 11, 12, 500000),
     dt.date(2024, 2, 29)),
    ("TIMESTAMP '2024-02-29 10:11:12.5'", str, dtPgTimeStamp, None, "2024-02-29 10:11:12.5"),
    ("TIMESTAMP '2024-02-29 10:11:12.5'", dt.time, dtPgTimeStamp, None, dt.time(10, 11, 12, 500000)),
    ("TIME '10:11:12'", str, dtPgTime, None, "10:11:12"),
    ("'\\x0102'::bytea", bytes, dtBlob, b"\x01\x02", b"\x01\x02"),
]


@pytest.mark.parametrize("where", ["cursor", "connection"])
@pytest.mark.parametrize("sql, cast, stored, source, expected", CASTS)
def test_casts_give_what_the_converters_give(conn, where, sql, cast, stored, source, expected):
    got = fetched(conn, sql, cast, where)
    want = converter_answer(stored, cast, server_text(conn, sql) if source is None else source)
    assert got == want == expected
    assert type(got) is type(expected)


# Casts whose column is stored as the type the rule asks for: read in that
# type's form, no converter between.
@pytest.mark.parametrize("where", ["cursor", "connection"])
@pytest.mark.parametrize("sql, cast, expected", [
    ("DATE '2024-02-29'", dt.date, dt.date(2024, 2, 29)),
    ("TIMESTAMP '2024-02-29 10:11:12.5'", dt.datetime, dt.datetime(2024, 2, 29, 10, 11, 12, 500000)),
    ("1.5::numeric(4, 1)", float, 1.5),
    ("'\\x0102'::bytea", postgresql.binary, postgresql.Binary(b"\x01\x02")),
    ("'abc'::varchar(5)", str, "abc"),
    ("7::int8", int, 7),
    ("false", bool, False),
    ("TIME '10:11:12'", dt.time, dt.time(10, 11, 12)),
])
def test_casts_to_the_stored_type(conn, where, sql, cast, expected):
    got = fetched(conn, sql, cast, where)
    assert got == expected and type(got) is type(expected)


def test_a_time_cast_to_datetime_is_that_time_of_a_day(conn):
    got = fetched(conn, "TIME '10:11:12'", dt.datetime, "cursor")
    assert type(got) is dt.datetime and got.time() == dt.time(10, 11, 12)


def test_rules_by_type_code_and_type_object(conn):
    cur = conn.cursor()
    cur.addtypecast(postgresql.NUMBER, str)
    conn.addtypecast(postgresql.BINARY, bytes)
    try:
        row = cur.execute("SELECT 12::int4 AS a, 1.5::numeric AS b, 'ab'::text AS c, '\\x01'::bytea AS d").fetchone()
        assert row == ("12", "1.5", b"ab", b"\x01")
        # The cursor's own rule comes first: a rule of the connection for
        # the same type does not apply.
        conn.addtypecast(511, float)
        assert cur.execute("SELECT 12::int4 AS a").fetchone() == ("12",)
        # The first rule for a type wins.
        cur.addtypecast(511, bool)
        assert cur.execute("SELECT 12::int4 AS a").fetchone() == ("12",)
    finally:
        conn.cleartypecast()
    assert cur.execute("SELECT 'ab'::text AS c").fetchone() == ("ab",)


def test_a_timestamp_cast_of_the_connection_applies(conn):
    # The cursor keeps no rule of its own for timestamps that would hide it.
    conn.addtypecast(520, str)
    try:
        cur = conn.cursor()
        assert cur.execute("SELECT TIMESTAMP '2024-01-02 03:04:05' AS a").fetchone() == ("2024-01-02 03:04:05",)
        cur.cleartypecast()
        assert cur.execute("SELECT TIMESTAMP '2024-01-02 03:04:05' AS a").fetchone() == ("2024-01-02 03:04:05",)
    finally:
        conn.cleartypecast()
    cur = conn.cursor()
    cur.cleartypecast()
    # Without rules timestamps are objects again, infinities refused as such.
    assert cur.execute("SELECT TIMESTAMP '2024-01-02 03:04:05' AS a").fetchone() == (dt.datetime(2024, 1, 2, 3, 4, 5),)
    with pytest.raises(postgresql.DataError, match="infinity"):
        cur.execute("SELECT TIMESTAMP 'infinity' AS a").fetchone()


@pytest.mark.parametrize("sql, cast, message", [
    ("'abc'::text", int, "abc is an invalid integer value"),
    ("'x'::text", dt.date, "x is an invalid date or time value"),
    ("'25:00'::varchar(10)", dt.time, "25:00 is an invalid date or time value"),
    ("1.5::float8", int, "Fractional part was truncated: 1.5"),
    ("'yes please'::text", bool, "yes please is an invalid boolean value"),
    ("DATE '2024-01-01'", int, "2024-01-01 is an invalid integer value"),
    ("point(1, 2)", int, r"\(1,2\) is an invalid integer value"),
    # No converter reaches the type: neither from the stored value nor from
    # its text.
    ("INTERVAL '1 day'", int, "1 day cannot be read as int"),
    ("'ab'::text", postgresql.binary, "ab cannot be read as binary"),
])
@pytest.mark.parametrize("where", ["cursor", "connection"])
def test_a_failed_cast_raises_data_error_and_the_session_goes_on(conn, where, sql, cast, message):
    cur = conn.cursor()
    (cur if where == "cursor" else conn).addtypecast("v", cast)
    try:
        with pytest.raises(postgresql.DataError, match=message) as failed:
            cur.execute("SELECT %s AS v" % sql).fetchall()
        assert "Field: v" in str(failed.value)
        assert not isinstance(failed.value, postgresql.OperationalError)
        # The same cursor and the connection go on.
        assert cur.execute("SELECT 2 AS w").fetchone() == (2,)
        assert conn.cursor().execute("SELECT 3").fetchone() == (3,)
    finally:
        conn.cleartypecast()
        cur.cleartypecast()
    assert cur.execute("SELECT %s AS v" % sql).fetchone()[0] is not None


def test_a_bytes_cast_on_text_leaves_the_session_usable(conn):
    conn.addtypecast(postgresql.BINARY, bytes)
    cur = conn.cursor()
    assert cur.execute("SELECT 'ab'::text AS a").fetchone() == (b"ab",)
    conn.cleartypecast()
    assert cur.execute("SELECT 'ab'::text AS a").fetchone() == ("ab",)


def test_null_values_stay_none_under_a_rule(conn):
    cur = conn.cursor()
    cur.addtypecast({"a": int, "b": str, "c": dt.date})
    assert cur.execute("SELECT NULL::text AS a, NULL::int4 AS b, NULL::timestamp AS c").fetchone() == \
        (None, None, None)


@pytest.mark.parametrize("change", ["cursor rule", "cursor clear", "connection rule", "connection clear"])
def test_a_changed_rule_takes_effect_when_the_same_text_runs_again(conn, change):
    sql = "SELECT 1::int4 AS a"
    cur = conn.cursor()
    if change.endswith("clear"):
        (cur if change.startswith("cursor") else conn).addtypecast(postgresql.NUMBER, str)
    before = cur.execute(sql).fetchall()
    assert cur.execute(sql).fetchall() == before  # run again as described
    if change == "cursor rule":
        cur.addtypecast(postgresql.NUMBER, str)
    elif change == "connection rule":
        conn.addtypecast(postgresql.NUMBER, str)
    else:
        (cur if change.startswith("cursor") else conn).cleartypecast()
    after = cur.execute(sql).fetchall()
    assert {before[0][0], after[0][0]} == {1, "1"} and before != after
    assert [d.type_code for d in cur.description] == [511]
    conn.cleartypecast()


def test_refcursor_values_are_cursor_names(conn):
    conn.autocommit = False
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE rc_rows (n int)")
    cur.execute("INSERT INTO rc_rows VALUES (1), (2), (3)")
    cur.execute("""CREATE FUNCTION pg_temp.rows_of(name refcursor) RETURNS refcursor AS $$
                   BEGIN OPEN name FOR SELECT n FROM rc_rows ORDER BY n; RETURN name; END $$ LANGUAGE plpgsql""")
    assert cur.execute("SELECT 'c1'::refcursor").fetchone() == ("c1",)
    (name,) = cur.execute("SELECT pg_temp.rows_of('the_rows')").fetchone()
    assert name == "the_rows"
    assert cur.execute('FETCH ALL IN "%s"' % name).fetchall() == [(1,), (2,), (3,)]
    conn.rollback()


def test_a_mapped_column_keeps_its_type_code(conn):
    cur = conn.cursor()
    cur.addtypecast({"a": str, "b": int})
    cur.execute("SELECT 5::int2 AS a, '7'::text AS b")
    assert [d.type_code for d in cur.description] == [515, 517]
    assert cur.fetchone() == ("5", 7)


def test_the_layer_converters_of_time_values():
    conv = _lxpytest.convert
    # dtPyTime and text both ways; a time of today when the text has no date.
    assert conv(dtString, dtPyTime, " 01:02:03 ")[0] == 0
    assert decoded(dtPyTime, conv(dtString, dtPyTime, "2001-02-03 01:02:03.5")[1]) == dt.time(1, 2, 3, 500000)
    assert conv(dtString, dtPyTime, "1 o'clock", -1, False)[0] == 14
    assert conv(dtPyTime, dtString, dt.time(1, 2, 3, 456789), -1, True, 3) == (0, b"01:02:03.456")
    assert conv(dtPyTime, dtString, dt.time(1, 2, 3, 5), -1, True, 6) == (0, b"01:02:03.000005")
    assert conv(dtPyTime, dtString, dt.time(23, 59, 59)) == (0, b"23:59:59")
    # A text cut to the destination is reported as a value too long.
    assert conv(dtPyTime, dtString, dt.time(1, 2, 3), 5) == (9, b"01:02")
    # dtPyTimeStampTime: the time of a timestamp record, from text of either
    # width.
    dtWideString, dtPyTimeStampTime = 3, 252
    status, data = conv(dtWideString, dtPyTimeStampTime, "2001-02-03 04:05:06")
    assert status == 0 and struct.unpack_from("<HHHHHHI", data) == (2001, 2, 3, 4, 5, 6, 0)
    assert conv(dtPyTimeStampTime, dtString, dt.datetime(1, 1, 1, 4, 5, 6), -1, True, 2) == (0, b"04:05:06.00")
    assert conv(dtPyTimeStampTime, dtString, dt.datetime(1, 1, 1), -1, True) == (0, b"00:00:00")
    assert conv(dtString, dtPyTimeStampTime, "nonsense", -1, False)[0] == 14


def test_decimal_type_code_reads_as_number(conn):
    cur = conn.cursor()
    cur.execute("SELECT 1.5::numeric AS n")
    assert cur.description[0].type_code == postgresql.NUMBER
    assert cur.fetchone() == (Decimal("1.5"),)
