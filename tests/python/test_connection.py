"""The connection: connecting by string and keywords, over TLS and through a
proxy, transactions and autocommit, closing, repr and pooling."""
import gc
import re
import time
import weakref

import pytest

import postgresql


def wait_until(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def text_of(keys):
    return ";".join("%s=%s" % kv for kv in keys.items())


def scalar(c, sql, *params):
    cur = c.cursor()
    try:
        return cur.execute(sql, *params).fetchone()[0]
    finally:
        cur.close()


@pytest.mark.parametrize("how", ["string", "keywords", "string and keywords"])
def test_connect_by_string_and_keywords(pg_keys, how):
    if how == "string":
        c = postgresql.connect(text_of(pg_keys))
    elif how == "keywords":
        c = postgresql.connect(**pg_keys)
    else:
        rest = dict(pg_keys)
        user, password = rest.pop("user"), rest.pop("password")
        c = postgresql.connect(text_of(rest), user=user, password=password)
        # As built, the password masked.
        assert c.connectstring == text_of(rest) + ";user=%s;password=********" % user
    try:
        assert scalar(c, "SELECT current_user") == pg_keys["user"]
        assert isinstance(c.id, int) and c.pooled is False and c.pool_id == 0
    finally:
        c.close()


@pytest.mark.parametrize("args, message", [((), "no arguments specified"),
                                           (("a=b", "c=d"), "incorrect number of arguments")])
def test_argument_errors(args, message):
    with pytest.raises(postgresql.ProgrammingError, match=message):
        postgresql.connect(*args)


@pytest.mark.parametrize("key", ["us;er", "us=er", 'us"er'])
def test_a_separator_inside_a_key_is_refused(pg_keys, key):
    with pytest.raises(postgresql.ProgrammingError, match="invalid parameter name"):
        postgresql.connect(**{key: "x"})


@pytest.mark.parametrize("password", ["p;w=1", 'q"u;o=te', "semi;colon", "=;=", "a;b=c\"d'e"])
def test_separators_inside_a_password_stay_inside(lx_servers, pg_keys, password):
    scram = lx_servers["pg"]["roles"]["scram"]
    admin = postgresql.connect(**pg_keys)
    try:
        quoted = password.replace("'", "''")
        admin.cursor().execute("ALTER ROLE %s PASSWORD '%s'" % (scram["name"], quoted))
        keys = dict(pg_keys, user=scram["name"], password=password)
        c = postgresql.connect(**keys)
        assert scalar(c, "SELECT current_user") == scram["name"]
        # Neither the text nor a piece of the password between its
        # separators shows.
        pieces = [p for p in re.split("[;=\"']", password) if len(p) > 3] + [password]
        for shown in (repr(c), c.connectstring):
            assert ";password=********;" in shown and not any(p in shown for p in pieces), shown
        c.close()
        assert password not in repr(c) and ";password=********;" in c.connectstring
        # A login that fails shows no password either.
        with pytest.raises(postgresql.OperationalError) as failed:
            postgresql.connect(**dict(keys, password=password + "x"))
        assert not any(p in str(failed.value) for p in pieces)
        assert not any(p in repr(failed.value.args) for p in pieces)
        # The same value quoted by hand in a connection string.
        text = text_of(dict(pg_keys, user=scram["name"])).replace(
            "password=%s" % pg_keys["password"], 'password="%s"' % password.replace('"', '""'))
        c = postgresql.connect(text)
        assert scalar(c, "SELECT current_user") == scram["name"]
        assert c.connectstring == text.replace('"%s"' % password.replace('"', '""'), "********")
        c.close()
    finally:
        admin.cursor().execute("ALTER ROLE %s PASSWORD '%s'" % (scram["name"], scram["password"]))
        admin.close()


def test_repr_and_errors_never_show_the_password(pg_keys):
    c = postgresql.connect(**pg_keys)
    r = repr(c)
    assert pg_keys["password"] not in r and "password=********" in r and "connected=True" in r
    c.close()
    assert "connected=False" in repr(c) and pg_keys["password"] not in repr(c)
    secret = "not-the-password-4711"
    with pytest.raises(postgresql.OperationalError) as failed:
        postgresql.connect(**dict(pg_keys, password=secret))
    assert secret not in str(failed.value)
    with pytest.raises(postgresql.OperationalError) as failed:
        postgresql.connect(text_of(dict(pg_keys, password=secret)) + ";NoSuchKey=1")
    assert secret not in str(failed.value)


def test_server_error_fields_on_a_failed_login(pg_keys):
    with pytest.raises(postgresql.PgOperationalError) as failed:
        postgresql.connect(**dict(pg_keys, database="no_such_database_xyz"))
    assert failed.value.error_code == "3D000" and failed.value.severity == "FATAL"


def test_tls_connection(lx_servers, pg_keys):
    ca = lx_servers["pg"]["ssl"]["ca"]
    c = postgresql.connect(text_of(pg_keys) + ";SSL Mode=smVerifyFull;SSL CA Cert=%s" % ca)
    try:
        assert scalar(c, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") is True
        assert scalar(c, "SELECT :v::int * 2", {"v": 21}) == 42
    finally:
        c.close()


def test_connection_through_the_http_connect_proxy(lx_servers, pg_keys):
    http = lx_servers["proxy"]["http"]
    c = postgresql.connect(**pg_keys, **{"Proxy Host Name": http["host"], "Proxy Port": http["port"],
                                         "Proxy User Name": http["user"], "Proxy Password": http["password"]})
    try:
        assert scalar(c, "SELECT 1") == 1
        assert http["password"] not in repr(c)
    finally:
        c.close()


def test_autocommit_attribute(conn):
    assert conn.autocommit is True
    with pytest.raises(postgresql.ProgrammingError, match="invalid param type"):
        conn.autocommit = 1
    conn.autocommit = False
    assert conn.autocommit is False


def count_rows(pg_keys, table):
    other = postgresql.connect(**pg_keys)
    try:
        return scalar(other, "SELECT count(*) FROM %s" % table)
    finally:
        other.close()


@pytest.fixture
def table(conn):
    name = "pyconn_t_%d" % id(conn)
    conn.cursor().execute("CREATE TABLE %s (a int PRIMARY KEY)" % name)
    yield name
    conn.rollback()
    conn.autocommit = True
    conn.cursor().execute("DROP TABLE %s" % name)


def test_commit_and_rollback_with_autocommit_off(conn, pg_keys, table):
    conn.autocommit = False
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (1)" % table)
    assert count_rows(pg_keys, table) == 0
    conn.commit()
    assert count_rows(pg_keys, table) == 1
    # The same text again: a transaction is opened for it too.
    cur.execute("INSERT INTO %s VALUES (:a)" % table, {"a": 2})
    cur.execute("INSERT INTO %s VALUES (:a)" % table, {"a": 3})
    conn.rollback()
    assert count_rows(pg_keys, table) == 1
    cur.execute("INSERT INTO %s VALUES (:a)" % table, {"a": 4})
    conn.commit()
    cur.execute("INSERT INTO %s VALUES (:a)" % table, {"a": 5})
    conn.rollback()
    assert count_rows(pg_keys, table) == 2


def test_autocommit_on_commits_the_open_transaction(conn, pg_keys, table):
    conn.autocommit = False
    conn.cursor().execute("INSERT INTO %s VALUES (1)" % table)
    conn.autocommit = True
    assert count_rows(pg_keys, table) == 1
    conn.cursor().execute("INSERT INTO %s VALUES (2)" % table)
    assert count_rows(pg_keys, table) == 2


def test_autocommit_off_from_the_connection_string(pg_keys):
    c = postgresql.connect(text_of(pg_keys) + ";Autocommit=False")
    try:
        assert c.autocommit is False
        assert scalar(c, "SELECT txid_current_if_assigned() IS NULL") is True
        c.cursor().execute("SELECT txid_current()")
        assert scalar(c, "SELECT txid_current_if_assigned() IS NOT NULL") is True
        c.rollback()
    finally:
        c.close()


def test_a_failed_statement_inside_a_transaction(conn, pg_keys, table):
    conn.autocommit = False
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (1)" % table)
    with pytest.raises(postgresql.OperationalError) as failed:
        cur.execute("INSERT INTO %s VALUES (1)" % table)
    assert failed.value.error_code == "23505"
    # The transaction the failure spoilt stays until the program ends it.
    with pytest.raises(postgresql.OperationalError) as failed:
        cur.execute("INSERT INTO %s VALUES (2)" % table)
    assert failed.value.error_code == "25P02"
    conn.rollback()
    cur.execute("INSERT INTO %s VALUES (2)" % table)
    conn.commit()
    assert count_rows(pg_keys, table) == 1
    assert scalar(conn, "SELECT count(*) FROM %s WHERE a = 2" % table) == 1
    conn.commit()


def test_a_failing_first_statement_after_commit_leaves_no_transaction(conn):
    conn.autocommit = False
    conn.commit()
    with pytest.raises(postgresql.OperationalError):
        conn.cursor().execute("SELECT 1 / 0")
    conn.autocommit = True
    assert scalar(conn, "SELECT 1") == 1


def test_closed_connection(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    c.close()
    for call in (c.commit, c.rollback, c.close, c.cursor):
        with pytest.raises(postgresql.InterfaceError, match="connection is closed"):
            call()
    assert (c.id, c.pooled, c.pool_id) == (None, None, None)
    with pytest.raises(postgresql.InterfaceError):
        cur.execute("SELECT 1")
    assert cur.rowcount == -1


def test_closing_rolls_back(pg_keys):
    c = postgresql.connect(**pg_keys)
    name = "pyconn_close_%d" % id(c)
    c.cursor().execute("CREATE TABLE %s (a int)" % name)
    try:
        c.autocommit = False
        c.cursor().execute("INSERT INTO %s VALUES (1)" % name)
        c.close()
        assert count_rows(pg_keys, name) == 0
    finally:
        d = postgresql.connect(**pg_keys)
        d.cursor().execute("DROP TABLE %s" % name)
        d.close()


def test_exception_classes_as_attributes(conn):
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"):
        assert getattr(conn, name) is getattr(postgresql, name)


@pytest.fixture
def pooling():
    pool = postgresql.connection_pool
    pool.enabled = True
    try:
        yield pool
    finally:
        pool.enabled = False


def test_pooled_connections_are_reused_by_id(pg_keys, pooling):
    text = text_of(pg_keys) + ";PoolId=41"
    first = postgresql.connect(text)
    first_id, backend = first.id, scalar(first, "SELECT pg_backend_pid()")
    assert first.pool_id == 41
    first.close()
    again = postgresql.connect(text)
    assert again.id == first_id and again.pooled is True
    assert scalar(again, "SELECT pg_backend_pid()") == backend
    other = postgresql.connect(text_of(pg_keys) + ";PoolId=42")
    assert other.id != first_id
    other.close()
    again.close()
    off = postgresql.connect(text + ";DisablePooling=True")
    assert off.pooled is False and off.id != first_id
    off.close()


def test_a_pooled_connection_comes_back_without_the_transaction(pg_keys, pooling):
    text = text_of(pg_keys) + ";PoolId=43"
    c = postgresql.connect(text)
    c.autocommit = False
    c.cursor().execute("SELECT txid_current()")
    c.close()
    c = postgresql.connect(text)
    assert c.pooled is True
    assert scalar(c, "SELECT txid_current_if_assigned() IS NULL") is True
    c.close()


def test_connections_and_cursors_dropped_without_close_are_freed(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    cur.execute("SELECT 1")
    refs = [weakref.ref(cur)] if hasattr(cur, "__weakref__") else []
    backend = scalar(c, "SELECT pg_backend_pid()")
    del cur, c
    gc.collect()
    assert all(r() is None for r in refs)
    watcher = postgresql.connect(**pg_keys)
    try:
        # The server ends the session once it reads the termination.
        assert wait_until(lambda: scalar(watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = :p",
                                         {"p": backend}) == 0)
    finally:
        watcher.close()


def test_a_cursor_keeps_its_connection_alive(pg_keys):
    cur = postgresql.connect(**pg_keys).cursor()
    assert cur.execute("SELECT 5").fetchone() == (5,)
    assert isinstance(cur.connection, type(postgresql.connect(**pg_keys)))
    cur.connection.close()
    with pytest.raises(postgresql.InterfaceError):
        cur.execute("SELECT 1")


def test_a_lost_pooled_session_is_not_handed_out_again(pg_keys, pooling):
    text = text_of(pg_keys) + ";PoolId=44"
    c = postgresql.connect(text)
    with pytest.raises(postgresql.OperationalError):
        c.cursor().execute("SELECT pg_terminate_backend(pg_backend_pid())")
    with pytest.raises(postgresql.OperationalError, match="broken"):
        c.commit()
    c.close()
    again = postgresql.connect(text)
    try:
        assert scalar(again, "SELECT 1") == 1
    finally:
        again.close()
