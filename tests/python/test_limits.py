"""Input at and beyond the limits of the protocol and of the server, against
the real server: each is refused before anything is sent, with the DB-API
class that says what was wrong, and the connection stays usable.
"""
import socket
import time

import pytest

from childrun import UNDER_ASAN, run_child

import postgresql


def unused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def values_sql(count):
    """A statement with count named markers, answering their sum."""
    return "SELECT sum(v) FROM (VALUES " + ",".join("((:p%d)::int)" % i for i in range(count)) + ") t(v)"


# ---- connection values

NUL_KEYWORDS = [
    # (keyword parameters besides host and port; the key named in the error)
    ({"database": "lx_utf8\0user\0evil\0application_name\0a=b", "user": "u"}, "database"),  # quoted
    ({"database": "plain\0tail", "user": "u"}, "database"),                                   # not quoted
    ({"user": "u\0options\0-csearch_path=evil"}, "user"),
    ({"user": "u", "password": "pw\0more"}, "password"),
    ({"user": "u", "password": "\0"}, "password"),
]


@pytest.mark.parametrize("keys, named", NUL_KEYWORDS, ids=[str(i) for i in range(len(NUL_KEYWORDS))])
def test_a_nul_in_a_connection_value_is_refused_before_anything_is_sent(keys, named):
    # Nothing listens on the port: a connect that got as far as the network
    # would fail with an OperationalError instead.
    with pytest.raises(postgresql.ProgrammingError, match="connection parameter %s holds a NUL" % named):
        postgresql.connect(host="127.0.0.1", port=unused_port(), **keys)


@pytest.mark.parametrize("args, keys, message", [
    (("host=127.0.0.1;database=a\0b",), {}, "connection parameter database holds a NUL"),
    (("host=127.0.0.1;data\0base=a",), {}, "parameter name holds a NUL"),
    ((), {"host": "127.0.0.1", "user\0options": "u"}, "parameter name holds a NUL"),
], ids=["string_value", "string_name", "keyword_name"])
def test_a_nul_in_a_connection_string_or_a_keyword_name_is_refused(args, keys, message):
    with pytest.raises(postgresql.ProgrammingError, match=message):
        postgresql.connect(*args, port=unused_port(), **keys)


def test_a_nul_cannot_log_in_as_another_role(pg_keys):
    # What the NUL used to do: the rest of the value became start-up
    # parameters of the caller's choosing (here the role lx_trust).
    keys = dict(pg_keys, database=pg_keys["database"] + "\0user\0lx_trust\0application_name\0a=b")
    with pytest.raises(postgresql.ProgrammingError):
        postgresql.connect(**keys)


def test_blanks_around_keyword_values_are_kept(pg_server):
    # Trimmed, " lx_trust " logged in as lx_trust and " <password> " with
    # the password; kept, the server refuses both.
    roles = pg_server["roles"]
    base = {"host": pg_server["host"], "port": pg_server["port"], "database": pg_server["databases"]["utf8"]}
    with pytest.raises(postgresql.OperationalError, match='user " %s "' % roles["trust"]["name"]):
        postgresql.connect(user=" %s " % roles["trust"]["name"], **base)
    for padded in (" %s ", "%s\t", "\t%s", "%s\n"):
        with pytest.raises(postgresql.OperationalError, match="password authentication failed"):
            postgresql.connect(user=roles["password"]["name"], password=padded % roles["password"]["password"], **base)
    postgresql.connect(user=roles["password"]["name"], password=roles["password"]["password"], **base).close()


SYNONYMS = [
    # (the two names and their values, as the second one is named)
    ({"user": "a", "uid": "b"}, "uid"),
    ({"user": "a", "User": "b"}, "User"),
    ({"uid": "a", "username": "b"}, "username"),
    ({"password": "a", "pwd": "b"}, "pwd"),
    ({"host": "127.0.0.1", "server": "127.0.0.1"}, "server"),
]


@pytest.mark.parametrize("keys, second", SYNONYMS, ids=[",".join(k) for k, _ in SYNONYMS])
def test_two_names_of_one_key_are_refused_as_the_same_name_twice_is(pg_keys, keys, second):
    # Neither the first nor the last of them wins silently.
    replaced = {"user", "password", "host"}
    base = {k: v for k, v in pg_keys.items() if k not in replaced}
    with pytest.raises(postgresql.OperationalError) as info:
        postgresql.connect(**base, **keys)
    assert str(info.value) == "Connection parameter can't be added twice: %s" % second


# ---- SQL text

NUL_SQL = [
    "SELECT 'a\0b'",          # inside a literal
    "SELECT 1 -- \0 x",        # inside a comment
    "SELECT 1 \0 garbage",     # outside
    "SELECT \"a\0b\" FROM t",  # inside a quoted name
    "SELECT $$a\0b$$",         # inside a dollar-quoted string
]


@pytest.mark.parametrize("sql", NUL_SQL, ids=[str(i) for i in range(len(NUL_SQL))])
def test_a_nul_in_sql_text_is_refused_and_the_session_goes_on(conn, sql):
    cur = conn.cursor()
    with pytest.raises(postgresql.ProgrammingError, match="NUL"):
        cur.execute(sql)
    cur.execute("SELECT 'in step'")
    assert cur.fetchall() == [("in step",)]


SURROGATES = [
    # (what is sent, the DB-API class)
    ("sql", postgresql.ProgrammingError),
    ("sql_in_a_literal", postgresql.ProgrammingError),
    ("parameter", postgresql.DataError),
    ("long_parameter", postgresql.DataError),
    ("executemany_parameter", postgresql.DataError),
    ("parameter_name", postgresql.ProgrammingError),
]


@pytest.mark.parametrize("case, error", SURROGATES, ids=[c[0] for c in SURROGATES])
def test_a_lone_surrogate_is_refused_with_the_db_api_class_of_its_place(conn, case, error):
    # A Python str may hold a lone surrogate, which UTF-8 cannot encode.
    cur = conn.cursor()
    with pytest.raises(error, match="cannot be sent"):
        if case == "sql":
            cur.execute("SELECT 1 \ud800")
        elif case == "sql_in_a_literal":
            cur.execute("SELECT '\udfff'")
        elif case == "parameter":
            cur.execute("SELECT :a", {"a": "x\ud800y"})
        elif case == "long_parameter":
            cur.execute("SELECT :a", {"a": "x" * 100000 + "\udc80"})
        elif case == "executemany_parameter":
            cur.executemany("SELECT :a", [{"a": "ok"}, {"a": "\ud83d"}])
        else:
            cur.execute("SELECT :a", {"a\ud800": 1})
    cur.execute("SELECT 'in step'")
    assert cur.fetchall() == [("in step",)]


def test_a_lone_surrogate_in_a_connection_value_is_refused(pg_keys):
    with pytest.raises(postgresql.ProgrammingError, match="cannot be sent"):
        postgresql.connect(**dict(pg_keys, password="pw\ud800"))


ARRAY_MARKERS = [
    # (text with markers, parameters, the same statement with literals)
    ("SELECT ARRAY[:a]", {"a": 1}, "SELECT ARRAY[1]"),
    ("SELECT ARRAY[:a, :b]", {"a": 1, "b": 2}, "SELECT ARRAY[1, 2]"),
    ("SELECT array[:a]::text[]", {"a": "x"}, "SELECT array['x']::text[]"),
    ("SELECT ARRAY[[:a], [:b]]", {"a": 1, "b": 2}, "SELECT ARRAY[[1], [2]]"),
    ("SELECT (ARRAY[:a, :b, 7])[2:3]", {"a": 5, "b": 6}, "SELECT (ARRAY[5, 6, 7])[2:3]"),
    # Subscripts and slices stay as they are.
    ("SELECT (ARRAY[1, 2, 3])[2:3]", {}, "SELECT (ARRAY[1, 2, 3])[2:3]"),
    ("SELECT x[1:2], x[:1], x[2:] FROM (SELECT ARRAY[4, 5, 6] x) s", {},
     "SELECT x[1:2], x[:1], x[2:] FROM (SELECT ARRAY[4, 5, 6] x) s"),
    ("SELECT (ARRAY[:a, 8])[:1]", {"a": 9}, "SELECT (ARRAY[9, 8])[:1]"),
]


@pytest.mark.parametrize("sql, params, literal", ARRAY_MARKERS, ids=[c[0] for c in ARRAY_MARKERS])
def test_markers_inside_array_constructors(conn, sql, params, literal):
    cur = conn.cursor()
    cur.execute(literal)
    expected = cur.fetchall()
    cur.execute(sql, params)
    assert cur.fetchall() == expected


# ---- parameters

def test_more_than_65535_parameters_are_refused_before_sending(conn):
    cur = conn.cursor()
    cur.execute(values_sql(65535), {"p%d" % i: 1 for i in range(65535)})
    assert cur.fetchall() == [(65535,)]
    with pytest.raises(postgresql.ProgrammingError, match="65536 parameters; at most 65535"):
        cur.execute(values_sql(65536), {"p%d" % i: 1 for i in range(65536)})
    cur.execute("SELECT 'in step'")
    assert cur.fetchall() == [("in step",)]


def test_binding_by_name_takes_linear_time(conn):
    # 40,000 named parameters took 12 to 18 s of CPU when each name was
    # looked for among all before it; now a fraction of a second.
    cur = conn.cursor()
    params = {"p%d" % i: 1 for i in range(40000)}
    sql = values_sql(40000)
    start = time.process_time()
    cur.execute(sql, params)
    spent = time.process_time() - start
    assert cur.fetchall() == [(40000,)]
    assert spent < 8, f"{spent:.1f} s of CPU"


def test_a_value_beyond_the_servers_limit_is_refused_with_the_connection_intact(pg_keys):
    # 1.1 GB: the server takes at most 1 GB in one message and drops the
    # link on more. A child process, so that its memory goes with it.
    result = run_child('''
        c = postgresql.connect(**KEYS)
        cur = c.cursor()
        big = "x" * (1100 * 1024 * 1024)
        try:
            cur.execute("SELECT length(:a)", {"a": big})
            kind = "none"
        except postgresql.Error as e:
            kind = type(e).__name__
            text = str(e)
        del big
        cur.execute("SELECT 'in step'")
        report(kind=kind, text=text, after=cur.fetchall()[0][0])
    ''', keys=pg_keys)
    assert result["kind"] == "DataError", result
    assert "the server reads at most" in result["text"]
    assert result["after"] == "in step"


@pytest.mark.parametrize("text", ["ascii", "two_byte"])
def test_a_large_str_parameter_costs_about_twice_its_size(pg_keys, text):
    # 256 MiB of UTF-8: held once by the parameter and once in the message
    # that carries it (it took five times its size when the value was copied
    # on each step). A str of two-byte characters holds its UTF-8 form too.
    size = 256 * 1024 * 1024
    result = run_child('''
        c = postgresql.connect(**KEYS)
        cur = c.cursor()
        value = "x" * ARGS["size"] if ARGS["text"] == "ascii" else "\u00e9" * (ARGS["size"] // 2)
        reset_peak()
        base = resident_mib()
        cur.execute("SELECT octet_length(:a)", {"a": value})
        report(peak_mib=peak_mib(), base_mib=base, length=cur.fetchone()[0])
    ''', keys=pg_keys, args={"size": size, "text": text})
    assert result["length"] == size
    grown = result["peak_mib"] - result["base_mib"]
    utf8_copy = 0 if text == "ascii" else 256
    if not UNDER_ASAN:
        assert grown < 2.3 * 256 + utf8_copy, f"peak grew by {grown:.0f} MiB for a value of 256 MiB"


# ---- COPY through execute

@pytest.mark.parametrize("statement", ["COPY lx_copy_t FROM STDIN", "COPY lx_copy_t TO STDOUT",
                                       "COPY (SELECT 1) TO STDOUT", "COPY lx_copy_t FROM STDIN WITH (FORMAT csv)"])
def test_copy_through_execute_is_refused_and_the_session_stays(pg_keys, statement):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    cur.execute("CREATE TEMP TABLE lx_copy_t (a int)")
    cur.execute("INSERT INTO lx_copy_t VALUES (1)")
    with pytest.raises(postgresql.NotSupportedError, match="runs through the loader"):
        cur.execute(statement)
    cur.execute("SELECT count(*) FROM lx_copy_t")
    assert cur.fetchall() == [(1,)]
    # Inside a transaction the refused COPY fails it like any failed
    # statement; the rollback brings the session back, the temporary table
    # (made before) stays.
    c.autocommit = False
    cur.execute("INSERT INTO lx_copy_t VALUES (2)")
    with pytest.raises(postgresql.NotSupportedError):
        cur.execute(statement)
    c.rollback()
    cur.execute("SELECT count(*) FROM lx_copy_t")
    assert cur.fetchall() == [(1,)]
    c.close()


# ---- notices of a real server

def test_notices_of_a_long_statement_cost_bounded_memory(pg_keys):
    # 100,000 notices of 1000 bytes: kept until ReadyForQuery they made the
    # process grow by their size (400,000 took 540 MB).
    result = run_child('''
        c = postgresql.connect(**KEYS)
        cur = c.cursor()
        reset_peak()
        base = resident_mib()
        cur.execute("DO $$BEGIN FOR i IN 1..100000 LOOP RAISE NOTICE '%', repeat('n', 1000); END LOOP; END$$")
        cur.execute("SELECT 'in step'")
        report(peak_mib=peak_mib(), base_mib=base, after=cur.fetchall()[0][0])
    ''', keys=pg_keys)
    assert result["after"] == "in step"
    grown = result["peak_mib"] - result["base_mib"]
    # Resident sizes under the sanitizer runtime say nothing.
    if not UNDER_ASAN:
        assert grown < 48, f"peak grew by {grown:.0f} MiB"
