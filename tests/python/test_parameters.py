"""Parameters as Python programs write them: the type each value goes with,
checked against the same value written into the statement as a typed
literal (run as a prepared statement and as a simple query), values whose
type the statement decides, types across the rows of executemany, binding
by name and by position, texts of several statements, callproc and
setinputsizes."""
import datetime
from decimal import Decimal

import pytest

import postgresql

UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.fixture
def cur(conn):
    return conn.cursor()


def as_simple_query(sql):
    """The statement behind a first one without rows: a text of two
    statements, which only the simple-query road runs."""
    return "VALUES (0); " + sql


def outcome(cur, sql, params=None):
    """The rows, or the SQLSTATE of the server's refusal."""
    try:
        if params is None:
            cur.execute(sql)
        else:
            cur.execute(sql, params)
        return cur.fetchall()
    except postgresql.DatabaseError as e:
        code = getattr(e, "error_code", None)
        if not code:
            raise
        return "error " + code


TYPED = [
    # (value, the same value as a typed literal)
    (5, "5"),
    (-2**31, "-2147483648"),
    (2**31 - 1, "2147483647"),
    (2**31, "2147483648"),
    (-2**63, "-9223372036854775808"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**70, "1180591620717411303424"),
    (True, "true"),
    (False, "false"),
    (1.5, "1.5::float8"),
    (-0.1, "'-0.1'::float8"),
    (Decimal("12.340"), "12.340"),
    (Decimal("-1E+30"), "'-1E+30'::numeric"),
    (datetime.date(2024, 1, 2), "date '2024-01-02'"),
    (datetime.time(12, 34, 56, 789), "time '12:34:56.000789'"),
    (datetime.time(12, 34, tzinfo=PLUS2), "timetz '12:34:00+02'"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6), "timestamp '2024-01-02 03:04:05.000006'"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), "timestamptz '2024-01-02 03:04:05+00'"),
    (datetime.timedelta(days=1, seconds=7200, microseconds=5), "interval '1 day 02:00:00.000005'"),
    (datetime.timedelta(days=-3), "interval '-3 days'"),
    (b"\x00ab", "'\\x006162'::bytea"),
    (bytearray(b"xy"), "'\\x7879'::bytea"),
    (postgresql.Binary(b"z"), "'\\x7a'::bytea"),
]


@pytest.mark.parametrize("value, literal", TYPED, ids=[lit for _, lit in TYPED])
def test_a_value_goes_with_the_type_of_its_literal(cur, value, literal):
    bound = outcome(cur, "SELECT :v, pg_typeof(:v)::text, :v::text", (value,))
    written = "SELECT %s, pg_typeof(%s)::text, (%s)::text" % (literal, literal, literal)
    assert bound == outcome(cur, written)
    assert bound == outcome(cur, as_simple_query(written))
    assert bound[0][1] != "unknown"


EXPRESSIONS = [
    # (statement with markers, values, the same with the values written in)
    ("SELECT :a + :b", (2, 3), "SELECT 2 + 3"),
    ("SELECT -:a", (5,), "SELECT -5"),
    ("SELECT :a * :b", (2**31, 2), "SELECT 2147483648 * 2"),
    # int4 * int4 overflows on the server as it does in SQL text.
    ("SELECT :a * :b", (2**20, 2**20), "SELECT 1048576 * 1048576"),
    ("SELECT :a / :b", (7, 2), "SELECT 7 / 2"),
    ("SELECT :a / :b", (7.0, 2), "SELECT 7.0::float8 / 2"),
    ("SELECT json_build_object('k', :v), format('%s', :v), concat(:v)", (5,),
     "SELECT json_build_object('k', 5), format('%s', 5), concat(5)"),
    ("SELECT :v::text, 'x' || :v", (datetime.date(2024, 1, 2),),
     "SELECT date '2024-01-02'::text, 'x' || date '2024-01-02'"),
    ("SELECT :v::text, 'x' || :v", (datetime.time(1, 2, 3),), "SELECT time '01:02:03'::text, 'x' || time '01:02:03'"),
    ("SELECT :v::text, 'x' || :v", (datetime.datetime(2024, 1, 2, 3, 4),),
     "SELECT timestamp '2024-01-02 03:04'::text, 'x' || timestamp '2024-01-02 03:04'"),
    ("SELECT :v::text, 'x' || :v", (datetime.timedelta(hours=25),),
     "SELECT interval '1 day 01:00:00'::text, 'x' || interval '1 day 01:00:00'"),
    ("SELECT :v::numeric", (2**70,), "SELECT 1180591620717411303424::numeric"),
    ("SELECT :v::int8", (2**63,), "SELECT 9223372036854775808::int8"),
    ("SELECT :a AND NOT :b", (True, False), "SELECT true AND NOT false"),
    ("SELECT :d + :n", (datetime.date(2024, 1, 31), 1), "SELECT date '2024-01-31' + 1"),
    ("SELECT :t + :i", (datetime.datetime(2024, 1, 1), datetime.timedelta(minutes=90)),
     "SELECT timestamp '2024-01-01' + interval '90 minutes'"),
    ("SELECT length(:b)", (b"abc",), "SELECT length('\\x616263'::bytea)"),
    ("SELECT :v = 1.5", (1.5,), "SELECT 1.5::float8 = 1.5"),
]


@pytest.mark.parametrize("sql, params, literal", EXPRESSIONS, ids=[e[0] + " " + repr(e[1]) for e in EXPRESSIONS])
def test_expressions_of_bound_values_match_their_literals(cur, sql, params, literal):
    bound = outcome(cur, sql, params)
    assert bound == outcome(cur, literal)
    assert bound == outcome(cur, as_simple_query(literal))


UNTYPED = [
    # (statement, values, what the server makes of them): str and None take
    # the type the statement gives them.
    ("SELECT :v::date", ("2024-01-02",), [(datetime.date(2024, 1, 2),)]),
    ("SELECT :v::int + 1", ("41",), [(42,)]),
    ("SELECT :v", ("text",), [("text",)]),
    ("SELECT :v || 'x'", ("a",), [("ax",)]),
    ("SELECT :v::int IS NULL", (None,), [(True,)]),
    ("SELECT coalesce(:v, 7)", (None,), [(7,)]),
    ("SELECT :v::jsonb -> 'k'", ('{"k": 1}',), [("1",)]),
    # Nothing gives the NULL a type: the server says so.
    ("SELECT :v IS NULL", (None,), "error 42P18"),
]


@pytest.mark.parametrize("sql, params, expected", UNTYPED, ids=[u[0] for u in UNTYPED])
def test_str_and_none_take_the_type_of_their_place(cur, sql, params, expected):
    assert outcome(cur, sql, params) == expected


def test_untyped_values_into_typed_columns(cur):
    cur.execute("CREATE TEMP TABLE u (d date, ts timestamptz, n numeric, j jsonb)")
    cur.execute("INSERT INTO u VALUES (:d, :ts, :n, :j)", ("2024-01-02", "2024-01-02 03:04:05+00", "1.5", "[1]"))
    cur.execute("INSERT INTO u VALUES (:d, :ts, :n, :j)", (None, None, None, None))
    assert cur.execute("SELECT d, ts = '2024-01-02 03:04:05+00', n, j::text FROM u ORDER BY d").fetchall() == [
        (datetime.date(2024, 1, 2), True, Decimal("1.5"), "[1]"), (None, None, None, None)]


@pytest.mark.parametrize("execute", ["once", "executemany", "after an int"])
def test_a_bool_into_an_integer_column_is_the_servers_error(cur, execute):
    cur.execute("CREATE TEMP TABLE bi (i int)")
    expected = outcome(cur, "INSERT INTO bi VALUES (true)")
    assert expected == "error 42804"
    with pytest.raises(postgresql.DatabaseError) as failed:
        if execute == "once":
            cur.execute("INSERT INTO bi VALUES (:v)", (True,))
        elif execute == "executemany":
            cur.executemany("INSERT INTO bi VALUES (:v)", [(True,), (False,)])
        else:
            # The statement prepared for the int is not run with the bool.
            cur.execute("INSERT INTO bi VALUES (:v)", (1,))
            cur.execute("INSERT INTO bi VALUES (:v)", (True,))
    assert failed.value.error_code == "42804"
    assert cur.execute("SELECT i FROM bi").fetchall() == ([(1,)] if execute == "after an int" else [])


def test_one_cursor_follows_the_types_of_each_execution(cur):
    # The same text with values of other types each time: each runs with
    # the types of its own values (a statement kept for the text is not
    # run with values of another type).
    sql = "SELECT :v, pg_typeof(:v)::text"
    for value, type_name in [(1, "integer"), (2**40, "bigint"), (2**70, "numeric"), (2, "integer"),
                             (1.5, "double precision"), (True, "boolean"), (datetime.date(2024, 5, 6), "date"),
                             (Decimal("0.5"), "numeric"), (7, "integer")]:
        assert cur.execute(sql, (value,)).fetchall() == [(value, type_name)]
    cur.execute("CREATE TEMP TABLE again (v int8)")
    for value in (1, 2**40, 3):
        cur.execute("INSERT INTO again VALUES (:v)", (value,))
    assert cur.execute("SELECT v FROM again ORDER BY v").fetchall() == [(1,), (3,), (2**40,)]


WIDENING = [
    # (values of one parameter across the rows, the type all rows go with)
    ([1, 2, -2**31], "integer"),
    ([1, 2**31], "bigint"),
    ([None, 2**40, 1], "bigint"),
    ([1, 2**63, 2**40], "numeric"),
    ([1, Decimal("0.5")], "numeric"),
    ([1, 0.5], "double precision"),
]


@pytest.mark.parametrize("values, type_name", WIDENING, ids=[w[1] + repr(w[0]) for w in WIDENING])
def test_executemany_gives_a_parameter_one_type_for_all_rows(cur, values, type_name):
    cur.execute("CREATE TEMP TABLE wide (n int, v numeric, t text)")
    cur.executemany("INSERT INTO wide VALUES (:n, :v, pg_typeof(:v)::text)", [(i, v) for i, v in enumerate(values)])
    rows = cur.execute("SELECT v, t FROM wide ORDER BY n").fetchall()
    assert rows == [(None if v is None else Decimal(v), type_name) for v in values]


def test_executemany_again_with_wider_values(cur):
    # The batch statement of the first call is parsed again for the types
    # of the next.
    cur.execute("CREATE TEMP TABLE again_wide (v numeric, t text)")
    sql = "INSERT INTO again_wide VALUES (:v, pg_typeof(:v)::text)"
    for values in ([1, 2], [3, 2**40], [4, 2**70], [5, 6]):
        cur.executemany(sql, [(v,) for v in values])
    assert cur.execute("SELECT t, count(*) FROM again_wide GROUP BY t ORDER BY t").fetchall() == [
        ("bigint", 2), ("integer", 4), ("numeric", 2)]


def test_executemany_of_mixed_kinds_is_refused(cur):
    cur.execute("CREATE TEMP TABLE mixed (v text)")
    with pytest.raises(postgresql.ProgrammingError, match="has values of the types"):
        cur.executemany("INSERT INTO mixed VALUES (:v)", [(1,), ("2",)])
    assert cur.execute("SELECT count(*) FROM mixed").fetchone() == (0,)


BINDING = [
    # (statement, parameters, rows): no values, empty sequences and dicts
    # with keys that the statement does not name.
    ("SELECT 1", None, [(1,)]),
    ("SELECT 1", (), [(1,)]),
    ("SELECT 1", [], [(1,)]),
    ("SELECT 1", {}, [(1,)]),
    ("SELECT 1", {"unused": 5}, [(1,)]),
    ("SELECT :a", {"a": 1, "b": 2}, [(1,)]),
    ("SELECT :a, :b", {"B": 2, "a": 1, "c": 3}, [(1, 2)]),
    ("SELECT :a, :a + 1", {"a": 1}, [(1, 2)]),
]


@pytest.mark.parametrize("sql, params, rows", BINDING, ids=[b[0] + " " + repr(b[1]) for b in BINDING])
def test_parameters_the_statement_names(cur, sql, params, rows):
    assert outcome(cur, sql, params) == rows


BINDING_ERRORS = [
    # (statement, parameters, message of the ProgrammingError)
    ("SELECT :a, :b", {"a": 1}, "no value given for parameter `b`"),
    ("SELECT :a, :b", {"a": 1, "bb": 2}, "no value given for parameter `b`"),
    ("SELECT :a, :b", (1,), "2 expected, 1 given"),
    ("SELECT :a, :b", (1, 2, 3), "2 expected, 3 given"),
    ("SELECT :a", None, "1 expected, 0 given"),
    ("SELECT :a", (), "1 expected, 0 given"),
    ("SELECT 1", (5,), "0 expected, 1 given"),
]


@pytest.mark.parametrize("sql, params, message", BINDING_ERRORS, ids=[b[0] + " " + repr(b[1]) for b in BINDING_ERRORS])
def test_parameters_that_do_not_fit_the_statement(cur, sql, params, message):
    with pytest.raises(postgresql.ProgrammingError, match=message):
        cur.execute(sql, params)
    assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


def test_executemany_names_the_parameter_set_that_does_not_fit(cur):
    with pytest.raises(postgresql.ProgrammingError, match="1 expected, 2 given in parameter set 3"):
        cur.executemany("SELECT :a", [(1,), (2,), (3, 4)])


def test_statements_in_one_text(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE a (x int); CREATE INDEX a_x ON a (x)")
    assert cur.description is None
    assert cur.execute("SELECT count(*) FROM pg_indexes WHERE indexname = 'a_x'").fetchone() == (1,)
    cur.execute("INSERT INTO a VALUES (1); INSERT INTO a VALUES (2), (3); UPDATE a SET x = x * 10 WHERE x = 1")
    assert cur.description is None and cur.rowcount == 4
    # The rows are those of the last result.
    cur.execute("INSERT INTO a VALUES (4); DELETE FROM a WHERE x = 2; SELECT x FROM a ORDER BY x")
    assert [d[0] for d in cur.description] == ["x"]
    assert cur.fetchall() == [(3,), (4,), (10,)]
    # With parameters a text stays one bound statement: the server refuses
    # several.
    with pytest.raises(postgresql.DatabaseError) as failed:
        cur.execute("INSERT INTO a VALUES (:v); INSERT INTO a VALUES (:v)", (5,))
    assert failed.value.error_code == "42601"
    assert cur.execute("SELECT count(*) FROM a").fetchone() == (3,)


def test_statements_in_one_text_inside_a_transaction(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE ta (x int)")
    conn.autocommit = False
    cur.execute("INSERT INTO ta VALUES (1); INSERT INTO ta VALUES (2)")
    conn.rollback()
    assert cur.execute("SELECT count(*) FROM ta").fetchone() == (0,)
    cur.execute("INSERT INTO ta VALUES (1); INSERT INTO ta VALUES (2)")
    conn.commit()
    assert cur.execute("SELECT count(*) FROM ta").fetchone() == (2,)


@pytest.fixture
def routines(conn):
    """Routines of their own names, dropped afterwards."""
    cur = conn.cursor()
    suffix = "_%d" % id(cur)
    made = []

    def make(kind, name, text):
        cur.execute("CREATE %s %s%s%s" % (kind, name, suffix, text))
        made.append("DROP %s %s%s" % (kind, name, suffix))
        return name + suffix

    yield make
    for statement in made:
        cur.execute(statement)


CALLS = [
    # (kind, arguments and body, the call's values, how the server calls it,
    # the parameters in their order: r the function's result, i input,
    # b input/output, o output)
    ("FUNCTION", "(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b'", (40, 2), "SELECT %s(40, 2)", "rii"),
    ("FUNCTION", "(a text) RETURNS text LANGUAGE sql AS 'SELECT lower(a)'", ("FOO",), "SELECT %s('FOO')", "ri"),
    ("FUNCTION", "(a int, INOUT b int, OUT c text) LANGUAGE sql AS 'SELECT b * 10, (a + b)::text'", (1, 2),
     "SELECT * FROM %s(1, 2)", "ibo"),
    ("FUNCTION", "(OUT x int, OUT y date) LANGUAGE sql AS $$SELECT 7, date '2024-01-02'$$", (),
     "SELECT * FROM %s()", "oo"),
    ("FUNCTION", "(n int) RETURNS SETOF int LANGUAGE sql AS 'SELECT generate_series(1, n)'", (3,),
     "SELECT * FROM %s(3)", "i"),
    ("FUNCTION", "(n int) RETURNS TABLE (i int, sq bigint) LANGUAGE sql AS "
     "'SELECT g, g * g FROM generate_series(1, n) g'", (3,), "SELECT * FROM %s(3)", "i"),
    ("PROCEDURE", "(a int, INOUT b int, OUT c text) LANGUAGE plpgsql AS "
     "$$BEGIN b := b * 10; c := (a + b)::text; END$$", (1, 2), "CALL %s(1, 2, NULL)", "ibo"),
]


def parameters_after_the_call(modes, args, row):
    """The inputs as given, the result, outputs and input/outputs as the
    call's row has them, in the order of the parameters."""
    given, produced, values = iter(args), iter(row), []
    for mode in modes:
        if mode == "i":
            values.append(next(given))
        else:
            if mode == "b":
                next(given)
            values.append(next(produced))
    return tuple(values)


@pytest.mark.parametrize("kind, text, args, server_call, modes", CALLS, ids=[c[1].split(" LANGUAGE")[0] for c in CALLS])
def test_callproc_returns_what_the_call_produced(conn, routines, kind, text, args, server_call, modes):
    cur = conn.cursor()
    name = routines(kind, "lx_call", text)
    rows = cur.execute(server_call % name).fetchall()
    result = cur.callproc(name, args)
    assert result == parameters_after_the_call(modes, args, rows[0])
    # Its rows stay to fetch, as the server gives them.
    assert cur.fetchall() == rows


def test_callproc_binds_by_name_and_with_placeholders_for_outputs(conn, routines):
    cur = conn.cursor()
    name = routines("FUNCTION", "f", "(a int, INOUT b int, OUT c text) LANGUAGE sql AS 'SELECT b * 10, (a + b)::text'")
    assert cur.callproc(name, {"a": 1, "B": 5, "unused": 0}) == (1, 50, "6")
    # A value in the place of each argument, outputs included.
    assert cur.callproc(name, (1, 2, None)) == (1, 20, "3")
    with pytest.raises(postgresql.ProgrammingError, match=r"2 expected \(3 with the output parameters\), 1 given"):
        cur.callproc(name, (1,))
    with pytest.raises(postgresql.ProgrammingError, match="no value given for parameter `b`"):
        cur.callproc(name, {"a": 1})


def test_callproc_of_a_procedure_without_outputs(conn, routines):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE called (a int)")
    name = routines("PROCEDURE", "p", "(a int) LANGUAGE sql AS 'INSERT INTO called VALUES (a)'")
    assert cur.callproc(name, (5,)) == (5,)
    assert cur.description is None
    assert cur.execute("SELECT a FROM called").fetchall() == [(5,)]


def test_callproc_of_a_builtin_function(cur):
    assert cur.callproc("lower", ("FOO",)) == ("foo", "FOO")
    assert cur.fetchall() == [("foo",)]
    assert cur.callproc("pg_catalog.upper", ["bar"]) == ("BAR", "bar")


def test_callproc_of_a_temporary_function_and_of_a_missing_one(cur):
    cur.execute("CREATE FUNCTION pg_temp.plus(a int, INOUT b int) LANGUAGE sql AS 'SELECT a + b'")
    for name in ("pg_temp.plus", '"pg_temp".plus'):
        assert cur.callproc(name, (1, 2)) == (1, 3)
    with pytest.raises(postgresql.ProgrammingError, match='"public"."no_such_routine" not found'):
        cur.callproc("no_such_routine", (1,))
    with pytest.raises(postgresql.ProgrammingError, match='"pg_temp"."no_such_routine" not found'):
        cur.callproc("pg_temp.no_such_routine")
    assert cur.execute("SELECT 'in step'").fetchall() == [("in step",)]


def test_callproc_never_sends_a_bool_as_a_number(conn, routines):
    cur = conn.cursor()
    name = routines("FUNCTION", "twice", "(a int) RETURNS int LANGUAGE sql AS 'SELECT a * 2'")
    with pytest.raises(postgresql.DataError, match="is a Boolean"):
        cur.callproc(name, (True,))
    assert cur.callproc(name, (21,)) == (42, 21)


def test_callproc_of_a_function_that_returns_a_cursor(conn, routines):
    cur = conn.cursor()
    name = routines("FUNCTION", "rc", "() RETURNS refcursor LANGUAGE plpgsql AS "
                    "$$DECLARE c refcursor := 'lx_rc'; BEGIN OPEN c FOR SELECT 1 AS x, 2 AS y; RETURN c; END$$")
    conn.autocommit = False
    try:
        # The cursor's rows are the ones to fetch; the result is its name.
        assert cur.callproc(name) == ("lx_rc",)
        assert cur.fetchall() == [(1, 2)]
    finally:
        conn.rollback()
        conn.autocommit = True


INPUT_SIZES = [
    # (input size, value, statement, rows): values converted to the kind
    # that setinputsizes asked for.
    (int, "12", "SELECT :v, pg_typeof(:v)::text", [(12, "integer")]),
    (int, " 0x1f ", "SELECT :v", [(31,)]),
    (int, True, "SELECT :v, pg_typeof(:v)::text", [(1, "integer")]),
    (int, None, "SELECT :v, pg_typeof(:v)::text", [(None, "integer")]),
    (float, "1.5", "SELECT :v, pg_typeof(:v)::text", [(1.5, "double precision")]),
    (float, 2, "SELECT :v, pg_typeof(:v)::text", [(2.0, "double precision")]),
    (str, 12, "SELECT :v::text", [("12",)]),
    (10, 12, "SELECT :v::text", [("12",)]),
    (bool, 1, "SELECT :v, pg_typeof(:v)::text", [(True, "boolean")]),
    (bool, 0, "SELECT :v", [(False,)]),
    (datetime.date, "2024-01-02", "SELECT :v, pg_typeof(:v)::text", [(datetime.date(2024, 1, 2), "date")]),
    (datetime.datetime, "2024-01-02 03:04:05.5", "SELECT :v",
     [(datetime.datetime(2024, 1, 2, 3, 4, 5, 500000),)]),
    (datetime.datetime, "2024-01-02", "SELECT :v", [(datetime.datetime(2024, 1, 2),)]),
    (datetime.time, "03:04", "SELECT :v, pg_typeof(:v)::text", [(datetime.time(3, 4), "time without time zone")]),
    (datetime.time, "23:59:59.000001", "SELECT :v", [(datetime.time(23, 59, 59, 1),)]),
    (bytes, bytearray(b"ab"), "SELECT :v", [(b"ab",)]),
]


@pytest.mark.parametrize("size, value, sql, rows", INPUT_SIZES, ids=[repr(i[:2]) for i in INPUT_SIZES])
def test_setinputsizes_converts_values(cur, size, value, sql, rows):
    cur.setinputsizes(size)
    assert outcome(cur, sql, (value,)) == rows


INPUT_SIZE_ERRORS = [
    # (input size, value, message of the DataError)
    (int, "abc", "invalid parameter value"),
    (float, "1,5", "invalid parameter value"),
    (datetime.date, "2024-13-01", "invalid parameter value"),
    (datetime.date, "02.01.2024", "not a valid"),
    (datetime.time, "25:00", "invalid parameter value"),
    (datetime.date, 5, "invalid param type"),
    (bytes, 5, "invalid param type"),
    (bool, "yes", "invalid param type"),
]


@pytest.mark.parametrize("size, value, message", INPUT_SIZE_ERRORS, ids=[repr(i[:2]) for i in INPUT_SIZE_ERRORS])
def test_setinputsizes_refuses_values_it_cannot_convert(cur, size, value, message):
    cur.setinputsizes(size)
    with pytest.raises(postgresql.DataError, match=message):
        cur.execute("SELECT :v", (value,))
