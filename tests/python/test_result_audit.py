"""Values that come back, read the two ways the server sends them: a
statement that is prepared gets its rows in binary form, a text of several
statements runs as one simple query and gets them as text. Each value is
compared with what the server itself says of the same SQL."""
import os
import random
from decimal import Decimal

import pytest

import postgresql

# A statement bound and described (binary rows), and the same statement
# behind a SET in one simple query (text rows).
ROADS = {
    "binary": "SELECT %s",
    "text": "SET client_min_messages = notice; SELECT %s",
}


def one(cur, sql):
    return cur.execute(sql).fetchone()[0]


@pytest.fixture
def cur(conn):
    return conn.cursor()


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("text", ["0", "1", "2147483647", "2147483648", "4000000000", "4294967295"])
def test_oid_values_are_unsigned_on_both_roads(cur, road, text):
    expr = "'%s'::oid" % text
    assert one(cur, "SELECT (%s)::text" % expr) == text
    assert one(cur, ROADS[road] % expr) == int(text)


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("cast", [str, int, float])
def test_oid_values_under_a_type_cast_stay_unsigned(conn, road, cast):
    texts = ["0", "2147483647", "2147483648", "4294967295"]
    cur = conn.cursor()
    cur.addtypecast(postgresql.NUMBER, cast)
    got = cur.execute(ROADS[road] % ", ".join("'%s'::oid" % t for t in texts)).fetchone()
    assert list(got) == [cast(int(t)) if cast is not str else t for t in texts]


def money_amounts():
    """Cents: small ones, the edges of the doubles that hold them, and a
    spread over the whole range the double can tell apart."""
    rnd = random.Random(20261227)
    cents = [0, 1, -1, 1234, -1234, 2**46 - 1, 2**51, 2**52 + 1,
             9007199254740991, 9007199254740992, 9007199254740993, -9007199254740993]
    cents += [rnd.randrange(-2**53, 2**53) for _ in range(400)]
    cents += [rnd.randrange(-2**46, 2**46) for _ in range(400)]
    return cents


@pytest.mark.parametrize("road", sorted(ROADS))
def test_money_is_exact_or_refused_never_a_cent_off(cur, road):
    cents = money_amounts()
    array = "{%s}" % ",".join(map(str, cents))
    cur.execute(ROADS[road] % "(c::numeric / 100)::text, (c::numeric / 100)::money "
                              "FROM unnest('%s'::int8[]) c" % array)
    exact = refused = 0
    for c in cents:
        try:
            text, value = cur.fetchone()
        except postgresql.DataError:
            # Amounts that share their stored double with a neighbour.
            assert abs(c) > 2**46
            refused += 1
            continue
        assert value == Decimal(text), c
        exact += 1
    assert exact > refused
    # Pairs of amounts stored as one double: neither is handed out, since
    # one of the two would come back a cent off.
    for amount in ("90071992547409.93", "90071992547409.92", "90071992547409.91", "90071992547409.90"):
        with pytest.raises(postgresql.DataError):
            one(cur, ROADS[road] % ("'%s'::money" % amount))
    for amount in ("70368744177663.99", "-70368744177663.99", "-0.01", "1234.56"):
        assert one(cur, ROADS[road] % ("'%s'::money" % amount)) == Decimal(amount)


# Intervals written without interval literals, whose reading would follow
# the IntervalStyle of the session.
INTERVALS = [
    (0, 0, 0), (14, 0, 0), (-14, 0, 0), (0, 1, 0), (0, -1, 0), (0, -1, 7384500000),
    (0, 1, -1000000), (0, 0, -1), (0, 0, 1500000), (2136000000, 0, 0), (2, -3, 0),
    (-12, 1, 0), (12, 0, -1000000), (-2147483647, -2147483647, 0),
    (2147483647, 2147483647, 10**15), (0, 0, -10**15),
    (-2642, 34474, 612456327967), (573, -12, -915486931608),
]


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("style", ["postgres", "postgres_verbose", "sql_standard", "iso_8601"])
def test_intervals_read_under_every_interval_style(cur, road, style):
    exprs = ["(%d * interval '1 mon' + %d * interval '1 day' + %d * interval '1 microsecond')" % iv
             for iv in INTERVALS]
    # The server's text in the default style.
    server = cur.execute("SELECT " + ", ".join("(%s)::text" % e for e in exprs)).fetchone()
    try:
        cur.execute("SET IntervalStyle = '%s'" % style)
        got = cur.execute(ROADS[road] % ", ".join(exprs)).fetchone()
    finally:
        cur.execute("RESET IntervalStyle")
    assert list(got) == list(server)


@pytest.mark.parametrize("road", sorted(ROADS))
def test_text_that_is_not_utf8_is_a_data_error(pg_keys, road):
    # A SQL_ASCII database sends a text's bytes as they are stored.
    c = postgresql.connect(**dict(pg_keys, database=os.environ["LX_PG_DATABASES_SQL_ASCII"]))
    try:
        cur = c.cursor()
        cur.execute("CREATE TEMP TABLE raw (t text, c varchar(4))")
        cur.execute("INSERT INTO raw VALUES ('ok', 'ok'), (convert_from('\\x41ff42', 'SQL_ASCII'), 'ok'),"
                    " ('ok', convert_from('\\xc3', 'SQL_ASCII'))")
        for sql in ("t FROM raw", "c FROM raw"):
            with pytest.raises(postgresql.DataError, match="not valid UTF-8"):
                cur.execute(ROADS[road] % sql)
                cur.fetchall()
        assert one(cur, ROADS[road] % "'still in step'") == "still in step"
        assert one(cur, ROADS[road] % "convert_from('\\x41ff42', 'SQL_ASCII')::bytea") == b"A\xffB"
    finally:
        c.close()
