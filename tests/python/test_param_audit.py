"""Values on their way to the server as a demanding program sends them:
texts whose type the statement decides, read by the server as it reads the
same text written as a literal; numbers beyond what a numeric holds; bytes
of any buffer; statements that name parameters of their own; and the
errors of the caller's own mistakes."""
import datetime
from decimal import Decimal

import pytest

import postgresql


@pytest.fixture
def cur(conn):
    return conn.cursor()


def kind(e):
    """The PEP 249 class of an error and its SQLSTATE."""
    for c in (postgresql.DataError, postgresql.ProgrammingError, postgresql.IntegrityError,
              postgresql.NotSupportedError, postgresql.InternalError, postgresql.OperationalError):
        if isinstance(e, c):
            return "error %s %s" % (c.__name__, getattr(e, "error_code", None))
    raise e


def outcome(cur, sql, params=None, many=False):
    """The rows (or the row count), or the class and SQLSTATE of the
    server's refusal."""
    try:
        if many:
            cur.executemany(sql, params)
        elif params is None:
            cur.execute(sql)
        else:
            cur.execute(sql, params)
        return cur.fetchall() if cur.description else ("rows", cur.rowcount)
    except postgresql.DatabaseError as e:
        code = getattr(e, "error_code", None)
        if not code:
            raise
        return kind(e)


def literal(text):
    return "'" + text.replace("'", "''") + "'"


UNTYPED_TEXTS = [
    # (the type of the place, the text): what the server's own reading of
    # the text gives, a value or its refusal, and nothing else.
    ("int", "42"), ("int", " 42 "), ("int", "0x1f"), ("int", "1e3"), ("int", "5.0"), ("int", "x"), ("int", ""),
    ("int", "2147483648"), ("bigint", "9223372036854775808"), ("smallint", "32768"),
    ("numeric", "-inf"), ("numeric", "1,5"), ("numeric", "1E+200000"),
    ("float8", "1e-400"), ("float8", "1e400"), ("float8", "1,5"), ("real", "3.4e39"),
    ("bool", "t"), ("bool", "yes"), ("bool", "on"), ("bool", " true "), ("bool", "maybe"),
    ("date", "01/02/2024"), ("date", "epoch"), ("date", "20240102"), ("date", "2024-13-01"),
    ("date", "0001-01-01 BC"), ("timestamp", "2024-01-02T03:04:05"), ("timestamp", "allballs"),
    ("timestamptz", "2024-01-02 03:04:05 America/New_York"), ("time", "3pm"), ("time", "24:00:00"),
    ("interval", "P1D"), ("interval", "1 year 2 months"), ("bytea", "\\x6162"), ("bytea", "abc"),
    ("uuid", "nope"), ("money", "12.34"), ("oid", "4294967295"), ("oid", "4294967296"),
]


@pytest.mark.parametrize("type_name, text", UNTYPED_TEXTS, ids=["%s %r" % u for u in UNTYPED_TEXTS])
def test_a_text_in_a_typed_place_is_read_by_the_server(cur, type_name, text):
    bound = outcome(cur, "SELECT (:v::%s)::text" % type_name, (text,))
    assert bound == outcome(cur, "SELECT (%s::%s)::text" % (literal(text), type_name))
    cur.execute("CREATE TEMP TABLE typed_place (n int, c %s)" % type_name)
    # Into a column, once and as the rows of executemany.
    assert outcome(cur, "INSERT INTO typed_place VALUES (1, :v)", (text,)) == outcome(
        cur, "INSERT INTO typed_place VALUES (2, %s)" % literal(text))
    assert outcome(cur, "INSERT INTO typed_place VALUES (3, :v)", [(text,), (text,)], many=True) == outcome(
        cur, "INSERT INTO typed_place VALUES (4, %s), (4, %s)" % (literal(text), literal(text)))
    rows = cur.execute("SELECT n, c::text FROM typed_place ORDER BY n").fetchall()
    column = {n: [c for m, c in rows if m == n] for n in (1, 2, 3, 4)}
    assert (column[1], column[3]) == (column[2], column[4])
    assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


def test_a_text_argument_of_a_routine_is_read_by_the_server(cur):
    cur.execute("CREATE FUNCTION pg_temp.twice(a int) RETURNS int LANGUAGE sql AS 'SELECT a * 2'")
    assert cur.callproc("pg_temp.twice", ("21",)) == (42, "21")
    for text in ("0x1f", "1e3"):
        expected = outcome(cur, "SELECT %s::int" % literal(text))
        try:
            got = cur.callproc("pg_temp.twice", (text,))[0]
        except postgresql.DatabaseError as e:
            got = kind(e)
        assert got == (expected if isinstance(expected, str) else expected[0][0] * 2)


NUMERIC_RANGE = [
    # (value, the server's own literal of it)
    Decimal("1E+131071"), Decimal("-9.9E+131071"), Decimal("1E-16383"),
    Decimal("1E+131072"), Decimal("-1E+131072"), Decimal("1E+200000"),
]


@pytest.mark.parametrize("value", NUMERIC_RANGE, ids=[str(v)[:12] for v in NUMERIC_RANGE])
def test_a_number_beyond_a_numeric_is_refused_not_sent_as_another(cur, value):
    text = str(value)
    by_literal = outcome(cur, "SELECT (%s::numeric)::text" % literal(text))
    if isinstance(by_literal, list):
        assert outcome(cur, "SELECT :v::text", (value,)) == by_literal
        return
    assert by_literal == "error DataError 22003"
    for many in (False, True):
        with pytest.raises(postgresql.DataError, match="numeric value out of range"):
            if many:
                cur.executemany("SELECT :v", [(Decimal(1),), (value,)])
            else:
                cur.execute("SELECT :v", (value,))
        assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


INTS_LONGER_THAN_STR_WRITES = [
    # (int, its digits as the server holds them): more digits than str()
    # writes by default (4300), sent exactly; one longer than any numeric
    # refused.
    (7 * 10**5000, "'7' || repeat('0', 5000)"),
    (int("9" * 900) * 10**4500, "repeat('9', 900) || repeat('0', 4500)"),
    (-(10**131071), "'-1' || repeat('0', 131071)"),
]


@pytest.mark.parametrize("value, digits", INTS_LONGER_THAN_STR_WRITES, ids=["5001 digits", "5400 digits", "131072 digits"])
def test_an_int_of_many_digits_goes_exactly(cur, value, digits):
    assert cur.execute("SELECT pg_typeof(:v)::text, :v::text = %s" % digits, (value,)).fetchall() == [
        ("numeric", True)]
    cur.execute("CREATE TEMP TABLE many_digits (v numeric)")
    cur.executemany("INSERT INTO many_digits VALUES (:v)", [(1,), (value,)])
    assert cur.execute("SELECT count(*) FROM many_digits WHERE v::text = %s" % digits).fetchone() == (1,)


def test_an_int_longer_than_any_numeric_is_refused(cur):
    for value in (10**131072, -(10**200000)):
        with pytest.raises(postgresql.DataError, match="numeric value out of range"):
            cur.execute("SELECT :v", (value,))
    assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


BUFFERS = [
    memoryview(b"abcdef")[::2],
    memoryview(b"abcdef")[::-1],
    memoryview(bytearray(b"0123456789")).cast("B", (2, 5)),
    memoryview(__import__("array").array("i", [1, -2, 3]))[::2],
    memoryview(b"x")[1:],
]


@pytest.mark.parametrize("view", BUFFERS, ids=range(len(BUFFERS)))
def test_a_buffer_goes_as_its_bytes_in_order(cur, view):
    assert cur.execute("SELECT :v, pg_typeof(:v)::text", (view,)).fetchall() == [(view.tobytes(), "bytea")]


STATEMENT_MISTAKES = [
    # (statement, values, message of the ProgrammingError)
    ("SELECT $1", None, "Invalid parameters specified"),
    ("SELECT $2, :a", (5,), "Invalid parameters specified"),
    ("SELECT 1 WHERE $1 = 1", (), "Invalid parameters specified"),
]


@pytest.mark.parametrize("sql, params, message", STATEMENT_MISTAKES, ids=[s[0] for s in STATEMENT_MISTAKES])
def test_a_statement_with_parameters_of_its_own_is_the_callers_mistake(conn, sql, params, message):
    cur = conn.cursor()
    for autocommit in (True, False):
        conn.autocommit = autocommit
        with pytest.raises(postgresql.ProgrammingError, match=message):
            cur.execute(sql, params)
        assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]
        conn.rollback()
    # $1 where the statement's own marker is the first parameter stays the
    # server's reading of the text.
    assert cur.execute("SELECT :a, $1", (7,)).fetchall() == [(7, 7)]


INPUT_SIZE_MISTAKES = [
    # (sizes, statement, values, message of the ProgrammingError)
    ((int,), "SELECT :a, :b", (1, 2), "incorrect number of inputsizes, expected 2"),
    (("x",), "SELECT :a", (1,), "invalid inputsize, must be an `int` or Type Object"),
    ((1.5,), "SELECT :a", (1,), "invalid inputsize, must be an `int` or Type Object"),
]


@pytest.mark.parametrize("sizes, sql, params, message", INPUT_SIZE_MISTAKES, ids=[repr(m[0]) for m in INPUT_SIZE_MISTAKES])
def test_input_sizes_that_do_not_fit_are_the_callers_mistake(cur, sizes, sql, params, message):
    cur.setinputsizes(*sizes)
    with pytest.raises(postgresql.ProgrammingError, match=message):
        cur.execute(sql, params)
    cur.setinputsizes()
    assert cur.execute(sql, params).fetchone() == params


ROUTINE_ARGUMENTS_OUT_OF_RANGE = [
    # (the argument's type, a value it cannot hold)
    ("smallint", 40000), ("smallint", -32769), ("int", 2**31), ("bigint", 2**63), ("bigint", -2**63 - 1),
]


@pytest.mark.parametrize("type_name, value", ROUTINE_ARGUMENTS_OUT_OF_RANGE,
                         ids=["%s %d" % r for r in ROUTINE_ARGUMENTS_OUT_OF_RANGE])
def test_a_routine_argument_out_of_its_range_is_a_data_error(conn, type_name, value):
    cur = conn.cursor()
    cur.execute("CREATE FUNCTION pg_temp.same(a %s) RETURNS %s LANGUAGE sql AS 'SELECT a'" % (type_name, type_name))
    # The server refuses the same number in that place too.
    assert outcome(cur, "SELECT %d::%s" % (value, type_name)) == "error DataError 22003"
    for autocommit in (True, False):
        conn.autocommit = autocommit
        with pytest.raises(postgresql.DataError, match="cannot be sent as the type"):
            cur.callproc("pg_temp.same", (value,))
        assert cur.callproc("pg_temp.same", (7,)) == (7, 7)
        conn.rollback()


@pytest.fixture
def latin1(pg_keys, lx_servers):
    c = postgresql.connect(**dict(pg_keys, database=lx_servers["pg"]["databases"]["latin1"]))
    yield c
    c.close()


NOT_IN_LATIN1 = [
    # (statement, values, executemany, class and message of the refusal)
    ("SELECT :v::text", ("\u20ac",), False, postgresql.DataError, "parameter v cannot be sent in the session's encoding"),
    ("SELECT :v", ("\xe9" * 70000 + "\U0001f600",), False, postgresql.DataError, "parameter v cannot be sent"),
    ("SELECT :v::text", [("a",), ("\u20ac",)], True, postgresql.DataError, "parameter v cannot be sent"),
]


@pytest.mark.parametrize("sql, params, many, error, message", NOT_IN_LATIN1, ids=[n[0][:20] for n in NOT_IN_LATIN1])
def test_a_text_the_session_encoding_cannot_hold(latin1, sql, params, many, error, message):
    cur = latin1.cursor()
    with pytest.raises(error, match=message):
        if many:
            cur.executemany(sql, params)
        else:
            cur.execute(sql, params)
    # What the encoding holds goes, and the session is in step.
    assert cur.execute("SELECT :v::text, length(:v::text)", ("\xe9\xff",)).fetchall() == [("\xe9\xff", 2)]


class MappingNotDict(__import__("collections").abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __getitem__(self, key):
        return self.d[key]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


class Plain:
    pass


class Counting:
    """An iterator of its own: each value it yields is a parameter."""
    def __init__(self, n):
        self.n = 0
        self.last = n

    def __iter__(self):
        return self

    def __next__(self):
        if self.n == self.last:
            raise StopIteration
        self.n += 1
        return self.n


NOT_SEQUENCES = [
    # (parameters an instance of a class of the program's own): refused as
    # the caller's mistake, never a TypeError of the interpreter's iteration.
    MappingNotDict({"a": 1, "b": 2}), Plain(),
]


@pytest.mark.parametrize("params", NOT_SEQUENCES, ids=lambda p: type(p).__name__)
def test_parameters_of_a_class_that_is_no_sequence(cur, params):
    for run in (lambda: cur.execute("SELECT :a, :b", params), lambda: cur.executemany("SELECT :a, :b", [params])):
        with pytest.raises(postgresql.ProgrammingError, match="incorrect number of parameter values"):
            run()
    assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


def test_parameters_from_an_iterator_class(cur):
    assert cur.execute("SELECT :a, :b", Counting(2)).fetchall() == [(1, 2)]
    cur.executemany("SELECT :a", Counting(3))
    assert cur.rowcount == 3
