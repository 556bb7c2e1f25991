"""A pooled connection comes back to the next holder as a fresh connect
leaves it: nothing of the previous holder's session (role, settings,
temporary tables, prepared statements, LISTEN) survives the return to the
pool, while the next holder gets the same server session.
"""
import pytest

import postgresql

pool = postgresql.connection_pool

# What a holder can learn of the session it got.
SESSION_STATE = """
SELECT pg_backend_pid(), current_user, session_user, current_setting('search_path'),
       coalesce(current_setting('lx.tenant', true), ''),
       current_setting('DateStyle'), current_setting('statement_timeout'),
       (SELECT count(*) FROM pg_class WHERE relname = 'lx_pool_temp' AND relpersistence = 't'),
       (SELECT count(*) FROM pg_prepared_statements WHERE name = 'lx_pool_prepared'),
       (SELECT count(*) FROM pg_listening_channels()),
       (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid())
"""


@pytest.fixture
def pooled(pg_keys):
    conn = postgresql.connect(**pg_keys)
    cur = conn.cursor()
    cur.execute("DROP ROLE IF EXISTS lx_pool_other")
    cur.execute("CREATE ROLE lx_pool_other")
    cur.execute("GRANT lx_pool_other TO current_user")
    cur.execute("CREATE SCHEMA IF NOT EXISTS lx_pool_schema")
    conn.close()
    saved = pool.enabled
    pool.enabled = True
    # A pool of its own, so that other tests' connections do not mix in.
    keys = dict(pg_keys, PoolId=36036)
    yield keys
    pool.enabled = saved


def state_of(conn):
    cur = conn.cursor()
    cur.execute(SESSION_STATE)
    return cur.fetchone()


def test_the_next_holder_finds_the_session_as_a_fresh_connect_leaves_it(pooled, pg_keys):
    first = postgresql.connect(**pooled)
    fresh = state_of(first)
    cur = first.cursor()
    cur.execute("CREATE TEMP TABLE lx_pool_temp (a int)")
    cur.execute("PREPARE lx_pool_prepared AS SELECT 1")
    cur.execute("LISTEN lx_pool_channel")
    cur.execute("SELECT pg_advisory_lock(4242)")
    cur.execute("SET search_path = lx_pool_schema")
    cur.execute("SET DateStyle = 'German'")
    cur.execute("SET statement_timeout = '17s'")
    cur.execute("SELECT set_config('lx.tenant', '42', false)")
    cur.execute("SET ROLE lx_pool_other")
    dirty = state_of(first)
    assert dirty[0] == fresh[0]
    assert dirty[1:] == ("lx_pool_other", pg_keys["user"], "lx_pool_schema", "42", "German, DMY", "17s", 1, 1, 1, 1)
    first.close()

    second = postgresql.connect(**pooled)
    again = state_of(second)
    # The same server session, in the state of a fresh one.
    assert again[0] == fresh[0]
    assert again[1:] == fresh[1:]
    # Dates read in the session's own style again.
    cur = second.cursor()
    cur.execute("SELECT DATE '2024-02-29'")
    assert str(cur.fetchone()[0]) == "2024-02-29"
    second.close()


def test_an_open_transaction_is_rolled_back_and_statements_run_again(pooled):
    first = postgresql.connect(**pooled)
    cur = first.cursor()
    cur.execute("SELECT pg_backend_pid()")
    pid = cur.fetchone()[0]
    cur.execute("CREATE TABLE IF NOT EXISTS lx_pool_rows (a int)")
    cur.execute("TRUNCATE lx_pool_rows")
    first.autocommit = False
    cur.execute("INSERT INTO lx_pool_rows VALUES (:a)", {"a": 1})
    # A transaction the caller began with its own statement, too.
    cur.execute("SELECT :a::int + 1", {"a": 1})
    assert cur.fetchall() == [(2,)]
    first.close()

    second = postgresql.connect(**pooled)
    cur = second.cursor()
    cur.execute("SELECT pg_backend_pid()")
    assert cur.fetchone()[0] == pid
    cur.execute("SELECT count(*) FROM lx_pool_rows")
    assert cur.fetchall() == [(0,)]
    # The statements that the first holder had prepared on the server are
    # gone with the reset; the same texts are prepared again and run.
    for _ in range(3):
        cur.execute("SELECT :a::int + 1", {"a": 41})
        assert cur.fetchall() == [(42,)]
        cur.execute("INSERT INTO lx_pool_rows VALUES (:a)", {"a": 2})
    cur.execute("SELECT count(*) FROM lx_pool_rows")
    assert cur.fetchall() == [(3,)]
    cur.execute("DROP TABLE lx_pool_rows")
    second.close()


def test_a_session_begun_by_hand_is_reset_too(pooled):
    first = postgresql.connect(**pooled)
    cur = first.cursor()
    cur.execute("BEGIN")
    cur.execute("SET LOCAL search_path = lx_pool_schema")
    cur.execute("SELECT set_config('lx.tenant', '7', false)")
    first.close()
    second = postgresql.connect(**pooled)
    cur = second.cursor()
    cur.execute("SELECT current_setting('search_path'), coalesce(current_setting('lx.tenant', true), '')")
    assert cur.fetchone() == ('"$user", public', "")
    second.close()
