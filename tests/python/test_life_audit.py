"""Connections, cursors and transactions over their whole life, as a program
sees them: the class of each failure and the session's state after it."""
import pytest

import postgresql


@pytest.fixture
def latin1(pg_keys):
    """A connection whose client encoding is LATIN1, which has no euro sign."""
    c = postgresql.connect(**dict(pg_keys, Charset="LATIN1"))
    yield c
    try:
        c.close()
    except postgresql.InterfaceError:
        pass


@pytest.mark.parametrize(
    "call",
    [
        lambda cur: cur.execute("SELECT '\u20ac'"),
        lambda cur: cur.execute("SELECT 1; SELECT '\u20ac'"),
        lambda cur: cur.execute("SELECT :a::text", {"a": "\u20ac"}),
        lambda cur: cur.executemany("SELECT :a::text", [{"a": "a"}, {"a": "\u20ac"}]),
        lambda cur: cur.callproc("upper", ["\u20ac"]),
    ],
    ids=["sql", "simple-query", "parameter", "executemany", "callproc"],
)
def test_text_the_client_encoding_cannot_hold_is_a_data_error(latin1, call):
    cur = latin1.cursor()
    with pytest.raises(postgresql.DataError, match="U\\+20AC cannot be represented") as caught:
        call(cur)
    assert not isinstance(caught.value, postgresql.OperationalError)
    # Nothing of the statement went out: the session answers the next one.
    assert cur.execute("SELECT '\u00e9'::text, current_setting('client_encoding')").fetchall() == [("\u00e9", "LATIN1")]


def test_text_the_client_encoding_cannot_hold_in_a_transaction(latin1):
    latin1.autocommit = False
    cur = latin1.cursor()
    cur.execute("CREATE TEMP TABLE enc_t (x text)")
    cur.execute("INSERT INTO enc_t VALUES ('a')")
    with pytest.raises(postgresql.DataError):
        cur.execute("INSERT INTO enc_t VALUES (:x)", {"x": "\u20ac"})
    # The server never saw the statement: the transaction goes on and commits.
    cur.execute("INSERT INTO enc_t VALUES ('b')")
    latin1.commit()
    assert cur.execute("SELECT x FROM enc_t ORDER BY x").fetchall() == [("a",), ("b",)]


@pytest.mark.parametrize(
    "sql, rows",
    [
        ("MERGE INTO rc_t USING (SELECT 1 AS y) s ON rc_t.x = s.y WHEN MATCHED THEN UPDATE SET x = 100", 1),
        ("MERGE INTO rc_t USING (SELECT generate_series(2, 4) AS y) s ON rc_t.x = s.y WHEN MATCHED THEN DELETE", 3),
        ("MERGE INTO rc_t USING (SELECT generate_series(50, 51) AS y) s ON rc_t.x = s.y "
         "WHEN NOT MATCHED THEN INSERT VALUES (s.y)", 2),
        ("MERGE INTO rc_t USING (SELECT 99 AS y) s ON rc_t.x = s.y WHEN MATCHED THEN DELETE", 0),
        ("COPY (SELECT * FROM rc_t) TO '/dev/null'", 7),
        ("UPDATE rc_t SET x = x", 7),
        ("DELETE FROM rc_t WHERE x < 3", 2),
        ("CREATE TEMP TABLE rc_copy AS SELECT * FROM rc_t", 7),
        ("CREATE TEMP TABLE rc_empty (x int)", 0),
    ],
)
def test_rowcount_is_the_count_of_the_server_command_tag(conn, sql, rows):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE rc_t AS SELECT generate_series(1, 7) AS x")
    cur.execute(sql)
    assert cur.rowcount == rows
    assert cur.description is None
