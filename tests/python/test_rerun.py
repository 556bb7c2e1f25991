"""A query run again with the same text: the server's statement is bound
again rather than described anew, and a change of the result's columns
between two runs (or a statement the server lost) never gives rows in the
old layout, never reports a statement that ran as failed and never runs it
twice."""

import postgresql
import pytest


def prepared_names(conn, like):
    c = conn.cursor()
    c.execute("SELECT name FROM pg_prepared_statements WHERE statement LIKE :p ORDER BY name", {"p": like})
    names = [r[0] for r in c.fetchall()]
    c.close()
    return names


@pytest.fixture
def table(conn):
    name = "py_rerun_%d" % id(conn)
    c = conn.cursor()
    c.execute("DROP TABLE IF EXISTS %s" % name)
    c.execute("CREATE TABLE %s (k int4, v int4)" % name)
    c.execute("INSERT INTO %s VALUES (1, 10), (2, 20)" % name)
    yield name
    if not conn.autocommit:
        conn.rollback()
        conn.autocommit = True
    c = conn.cursor()
    c.execute("SET search_path TO DEFAULT")
    c.execute("DROP TABLE IF EXISTS %s" % name)
    c.execute("DROP SCHEMA IF EXISTS %s_s CASCADE" % name)


def test_same_text_binds_the_statement_again(conn, table):
    cur = conn.cursor()
    sql = "SELECT k, v FROM %s WHERE k = :k" % table
    seen = set()
    for k in (1, 2, 1, 3):
        cur.execute(sql, {"k": k})
        assert cur.fetchall() == ([(k, k * 10)] if k < 3 else [])
        assert [d[0] for d in cur.description] == ["k", "v"]
        assert cur.rowcount == (1 if k < 3 else 0)
        seen.update(prepared_names(conn, "SELECT k, v FROM py_rerun%"))
    # One statement on the server for all four runs.
    assert len(seen) == 1
    cur.close()
    # Gone with the next exchange of the connection.
    assert prepared_names(conn, "SELECT k, v FROM py_rerun%") == []


CHANGES = [
    ("type", "ALTER TABLE {t} ALTER COLUMN v TYPE text USING 'v' || v::text", ["k", "v"], "v10"),
    ("add column", "ALTER TABLE {t} ADD COLUMN w int8 DEFAULT 7", ["k", "v", "w"], 7),
    ("drop and create", "DROP TABLE {t}; CREATE TABLE {t} (k int4, x float8); INSERT INTO {t} VALUES (1, 1.5)",
     ["k", "x"], 1.5),
    ("search path", "CREATE SCHEMA {t}_s; CREATE TABLE {t}_s.{t} (k int4, s text); "
                    "INSERT INTO {t}_s.{t} VALUES (1, 'other'); SET search_path TO {t}_s, public",
     ["k", "s"], "other"),
    ("rename", "ALTER TABLE {t} RENAME COLUMN v TO renamed", ["k", "renamed"], 10),
]


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("change", CHANGES, ids=[c[0] for c in CHANGES])
def test_select_after_the_columns_changed(conn, table, change, in_transaction):
    _, ddl, names, value = change
    cur = conn.cursor()
    sql = "SELECT * FROM %s WHERE k = :k" % table
    if in_transaction:
        conn.autocommit = False
    for _ in range(2):
        cur.execute(sql, {"k": 1})
        assert cur.fetchall() == [(1, 10)]
    for part in ddl.format(t=table).split("; "):
        cur.execute(part)
    cur.execute(sql, {"k": 1})
    rows = cur.fetchall()
    assert [d[0] for d in cur.description] == names
    assert len(rows) == 1 and rows[0][0] == 1 and rows[0][-1] == value
    assert type(rows[0][-1]) is type(value)
    assert cur.rowcount == 1
    # And again, now bound as described the second time.
    cur.execute(sql, {"k": 1})
    assert cur.fetchall() == rows
    if in_transaction:
        conn.commit()


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("change", CHANGES[:3] + CHANGES[4:], ids=[c[0] for c in CHANGES[:3] + CHANGES[4:]])
def test_insert_returning_after_the_columns_changed_runs_once(conn, table, change, in_transaction):
    ddl = change[1]
    cur = conn.cursor()
    sql = "INSERT INTO %s (k) VALUES (:k) RETURNING *" % table
    if in_transaction:
        conn.autocommit = False
    check = conn.cursor()
    for k in (100, 101):
        cur.execute(sql, {"k": k})
        check.execute("SELECT count(*) FROM %s WHERE k = %d" % (table, k))
        assert check.fetchall() == [(1,)]
    for part in ddl.format(t=table).split("; "):
        cur.execute(part)
    cur.execute(sql, {"k": 102})
    check.execute("SELECT count(*) FROM %s WHERE k = 102" % table)
    assert check.fetchall() == [(1,)]
    if in_transaction:
        conn.commit()
        check.execute("SELECT count(*) FROM %s WHERE k = 102" % table)
        assert check.fetchall() == [(1,)]


def test_a_statement_the_server_lost_is_described_again(conn, table):
    cur = conn.cursor()
    sql = "INSERT INTO %s (k, v) VALUES (:k, 0) RETURNING k" % table
    cur.execute(sql, {"k": 200})
    other = conn.cursor()
    other.execute("DEALLOCATE ALL")
    cur.execute(sql, {"k": 201})
    other.execute("SELECT k FROM %s WHERE k >= 200 ORDER BY k" % table)
    assert other.fetchall() == [(200,), (201,)]


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
def test_errors_of_a_run_again_come_out(conn, table, in_transaction):
    cur = conn.cursor()
    sql = "SELECT v / :d FROM %s WHERE k = 1" % table
    if in_transaction:
        conn.autocommit = False
    cur.execute(sql, {"d": 5})
    assert cur.fetchall() == [(2,)]
    with pytest.raises(postgresql.DatabaseError, match="division by zero"):
        cur.execute(sql, {"d": 0})
    if in_transaction:
        # The error was not passed over: the transaction is failed.
        with pytest.raises(postgresql.DatabaseError, match="current transaction is aborted"):
            cur.execute(sql, {"d": 2})
        conn.rollback()
    cur.execute(sql, {"d": 2})
    assert cur.fetchall() == [(5,)]


@pytest.mark.parametrize("statement", ["INSERT INTO {t} (k) VALUES (:k) RETURNING k", "INSERT INTO {t} (k) VALUES (:k)"],
                         ids=["returning", "plain"])
def test_a_statement_whose_rows_nobody_reads_runs_every_time(conn, table, statement):
    cur = conn.cursor()
    sql = statement.format(t=table)
    cur.execute(sql, {"k": 300})
    cur.execute(sql, {"k": 300})
    cur.executemany(sql, [{"k": 301}, {"k": 302}])
    cur.executemany(sql, [{"k": 301}, {"k": 302}])
    cur.execute("SELECT k, count(*) FROM %s WHERE k >= 300 GROUP BY k ORDER BY k" % table)
    assert cur.fetchall() == [(300, 2), (301, 2), (302, 2)]
