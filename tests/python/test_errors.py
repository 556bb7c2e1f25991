"""Native exceptions become DB-API exceptions carrying the error's fields; the
errorhandler callable."""
import os

import pytest

import _lxpytest
import postgresql


@pytest.fixture(scope="module")
def trust_login(pg_server):
    return (os.environ["LX_PG_HOST"], int(os.environ["LX_PG_PORT"]), os.environ["LX_PG_ROLES_TRUST_NAME"], "",
            os.environ["LX_PG_DATABASES_UTF8"])


@pytest.mark.parametrize(
    "sql, code, position, hint",
    [
        ("SELECT 1 FROM no_such_table", "42P01", 15, ""),
        ("SELECT no_such_function(1)", "42883", 8, "No function matches the given name and argument types."),
        ("SELECT 1/0", "22012", 0, ""),
    ],
)
def test_server_error_fields(trust_login, sql, code, position, hint):
    with pytest.raises(postgresql.OperationalError) as caught:
        _lxpytest.server_error(postgresql.PgOperationalError, *trust_login, sql)
    e = caught.value
    assert type(e) is postgresql.PgOperationalError
    assert isinstance(e, postgresql.DatabaseError) and isinstance(e, postgresql.Error)
    assert e.severity == "ERROR"
    assert e.error_code == code
    assert type(e.position) is int and e.position == position
    assert e.hint.startswith(hint)
    assert type(e.line_number) is int and e.line_number > 0
    assert e.file_name.endswith(".c") and e.procedure_name
    assert e.detail_msg == "" and e.call_stack == ""
    assert str(e)


def test_synthetic_server_error_carries_every_field():
    with pytest.raises(postgresql.PgOperationalError) as caught:
        _lxpytest.synthetic_error(postgresql.PgOperationalError, "pg")
    e = caught.value
    assert str(e) == "password authentication failed\nDETAIL:  the detail"
    assert (e.severity, e.error_code, e.detail_msg, e.hint, e.call_stack, e.file_name, e.procedure_name,
            e.position, e.line_number) == ("FATAL", "28P01", "the detail", "the hint", "the call stack", "auth.c",
                                           "auth_failed", 7, 330)


def test_unknown_severity_is_named_unknown():
    with pytest.raises(postgresql.PgOperationalError) as caught:
        _lxpytest.synthetic_error(postgresql.PgOperationalError, "pg_unknown")
    assert caught.value.severity == "UNKNOWN"


def test_library_error_has_its_code_and_no_server_fields():
    with pytest.raises(postgresql.ProgrammingError) as caught:
        _lxpytest.synthetic_error(postgresql.ProgrammingError, "lx")
    e = caught.value
    assert str(e) == "library failure" and e.error_code == "42"
    for name in ("severity", "hint", "position", "detail_msg"):
        assert not hasattr(e, name)


def test_plain_exception_has_its_message_only():
    with pytest.raises(postgresql.ProgrammingError) as caught:
        _lxpytest.synthetic_error(postgresql.ProgrammingError, "plain")
    assert str(caught.value) == "plain failure" and not hasattr(caught.value, "error_code")


class Recorder:
    def __init__(self, raises=None):
        self.calls = []
        self.raises = raises

    def __call__(self, connection, cursor, cls, payload):
        self.calls.append((connection, cursor, cls, payload))
        if self.raises:
            raise self.raises("from the handler")


def test_errorhandler_that_raises_replaces_the_error():
    handler = Recorder(raises=postgresql.InterfaceError)
    with pytest.raises(postgresql.InterfaceError, match="from the handler"):
        _lxpytest.raise_through(handler, postgresql.ProgrammingError, "bad", False)
    assert handler.calls == [(None, None, postgresql.ProgrammingError, "bad")]


@pytest.mark.parametrize("as_value", [False, True])
def test_errorhandler_that_returns_lets_the_original_error_raise(as_value):
    handler = Recorder()
    payload = postgresql.DataError("the value") if as_value else "the message"
    with pytest.raises(postgresql.DataError) as caught:
        _lxpytest.raise_through(handler, postgresql.DataError, payload, as_value)
    assert len(handler.calls) == 1 and handler.calls[0][3] is payload or handler.calls[0][3] == payload
    if as_value:
        assert caught.value is payload
    else:
        assert str(caught.value) == "the message"


def test_without_errorhandler_the_class_is_raised():
    with pytest.raises(postgresql.NotSupportedError, match="^plain$"):
        _lxpytest.raise_through(None, postgresql.NotSupportedError, "plain", False)


# A server error is raised as the class of its SQLSTATE class, a subclass of
# that DB-API class and of PgOperationalError: caught by either.
@pytest.mark.parametrize("setup, sql, code, cls, base", [
    ("CREATE TEMP TABLE u (a int PRIMARY KEY); INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (1)", "23505",
     "PgIntegrityError", "IntegrityError"),
    (None, "SELECT 1/0", "22012", "PgDataError", "DataError"),
    (None, "SELEC 1", "42601", "PgProgrammingError", "ProgrammingError"),
    (None, "SELECT (SELECT generate_series(1, 2))", "21000", "PgProgrammingError", "ProgrammingError"),
    (None, "CREATE TABLE no_such_schema.t (a int)", "3F000", "PgProgrammingError", "ProgrammingError"),
    (None, "DO $$ BEGIN CASE 1 WHEN 2 THEN NULL; END CASE; END $$", "20000", "PgProgrammingError",
     "ProgrammingError"),
    ("CREATE TEMP TABLE w (a int); CREATE TEMP VIEW wv AS SELECT a FROM w WHERE a > 0 WITH CHECK OPTION",
     "INSERT INTO wv VALUES (-1)", "44000", "PgProgrammingError", "ProgrammingError"),
    ("CREATE TEMP TABLE f (a int)", "SELECT count(*) FROM f FOR UPDATE", "0A000", "PgNotSupportedError",
     "NotSupportedError"),
    (None, "SAVEPOINT s", "25P01", "PgInternalError", "InternalError"),
    (None, "DO $$ BEGIN RAISE EXCEPTION 'boom'; END $$", "P0001", "PgInternalError", "InternalError"),
    (None, "CLOSE no_such_cursor", "34000", "PgOperationalError", "OperationalError"),
])
def test_server_errors_by_sqlstate_class(conn, setup, sql, code, cls, base):
    cur = conn.cursor()
    if setup:
        for statement in setup.split("; "):
            cur.execute(statement)
    with pytest.raises(getattr(postgresql, base)) as caught:
        cur.execute(sql)
    e = caught.value
    assert type(e) is getattr(postgresql, cls) and e.error_code == code and e.severity == "ERROR"
    assert isinstance(e, postgresql.PgOperationalError) and isinstance(e, postgresql.OperationalError)
    assert isinstance(e, postgresql.DatabaseError)
    assert type(e).__module__ == "postgresql" and type(e).__doc__
    # The session goes on.
    assert cur.execute("SELECT 1").fetchone() == (1,)


def test_a_server_error_shows_its_detail(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE d (a int PRIMARY KEY)")
    cur.execute("INSERT INTO d VALUES (7)")
    with pytest.raises(postgresql.IntegrityError) as caught:
        cur.execute("INSERT INTO d VALUES (7)")
    e = caught.value
    assert e.detail_msg == "Key (a)=(7) already exists."
    assert str(e) == 'duplicate key value violates unique constraint "d_pkey"\nDETAIL:  Key (a)=(7) already exists.'
    assert e.position == 0 and e.hint == ""
    # Without a detail the text is the message alone.
    with pytest.raises(postgresql.DataError) as caught:
        cur.execute("SELECT 1/0")
    assert str(caught.value) == "division by zero" and caught.value.detail_msg == ""


def test_a_login_to_a_missing_database_is_a_programming_and_an_operational_error(pg_keys):
    with pytest.raises(postgresql.OperationalError) as caught:
        postgresql.connect(**dict(pg_keys, database="no_such_database"))
    assert type(caught.value) is postgresql.PgProgrammingError and caught.value.error_code == "3D000"


@pytest.mark.parametrize("call, cls", [
    (lambda cur: cur.execute(), postgresql.ProgrammingError),
    (lambda cur: cur.execute(""), postgresql.ProgrammingError),
    (lambda cur: cur.fetchone(), postgresql.ProgrammingError),
    (lambda cur: cur.execute("SELECT 1").scroll(0, "sideways"), postgresql.ProgrammingError),
    (lambda cur: cur.addtypecast(4242, int), postgresql.ProgrammingError),
])
def test_errors_of_the_module_itself_are_no_server_errors(conn, call, cls):
    with pytest.raises(cls) as caught:
        call(conn.cursor())
    assert type(caught.value) is cls
    assert not isinstance(caught.value, postgresql.OperationalError)


def test_the_server_error_classes_are_module_attributes():
    for name, base in [("PgIntegrityError", "IntegrityError"), ("PgDataError", "DataError"),
                       ("PgProgrammingError", "ProgrammingError"), ("PgNotSupportedError", "NotSupportedError"),
                       ("PgInternalError", "InternalError")]:
        cls = getattr(postgresql, name)
        assert cls.__mro__[1:3] == (getattr(postgresql, base), postgresql.PgOperationalError)
        assert cls.__name__ == name and base in cls.__doc__
