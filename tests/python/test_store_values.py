"""Rows of cursors read side by side on one connection: values of every kind
the store holds per row stay exact when the other cursor closes, after a
scroll back, after a garbage collection, and after the connection closes."""
import datetime as dt
import gc
import threading
from decimal import ROUND_HALF_UP, Decimal

import postgresql

# Numeric, timestamp, date, interval (which comes as its text), text and
# bytea, each with the value it must give; one numeric in seven is null.
SQL = ("SELECT g, CASE WHEN g %% 7 = 0 THEN NULL ELSE (g * 3.14159)::numeric(12,4) END,"
       " timestamp '2020-01-01' + g * interval '1 second', date '2020-01-01' + g,"
       " (g %% 86400) * interval '1 second', 'text value ' || lpad(g::text, 9, '0'),"
       " decode(repeat(lpad(to_hex(g %% 256), 2, '0'), g %% 300), 'hex')"
       " FROM generate_series(1, %d) g ORDER BY g")


def expected(g):
    return (g, None if g % 7 == 0 else (Decimal(g) * Decimal("3.14159")).quantize(Decimal("0.0001"), ROUND_HALF_UP),
            dt.datetime(2020, 1, 1) + dt.timedelta(seconds=g), dt.date(2020, 1, 1) + dt.timedelta(days=g),
            "%02d:%02d:%02d" % (g % 86400 // 3600, g % 3600 // 60, g % 60), "text value %09d" % g, bytes([g % 256]) * (g % 300))


def check(rows, count):
    assert len(rows) == count
    for r in rows:
        assert tuple(r) == expected(r[0]), r[0]


def test_cursors_side_by_side_keep_their_rows_when_the_other_closes(conn):
    for first_closes_first in (True, False):
        a = conn.cursor()
        b = conn.cursor()
        a.execute(SQL % 1500)
        b.execute(SQL % 2500)
        closing, staying, count = (a, b, 2500) if first_closes_first else (b, a, 1500)
        part = closing.fetchmany(100)
        closing.close()
        check(part, 100)
        gc.collect()
        check(staying.fetchall(), count)
        staying.scroll(0, "absolute")
        check(staying.fetchall(), count)
        staying.close()


def test_rows_stay_whole_after_the_connection_closes_and_on_another_thread(pg_keys):
    c = postgresql.connect(**pg_keys)
    cur = c.cursor()
    cur.execute(SQL % 3000)
    head = cur.fetchmany(10)
    c.close()
    gc.collect()
    check(head, 10)
    # Rows read and the cursor closed on a thread of its own.
    rows = []

    def read():
        c2 = postgresql.connect(**pg_keys)
        cur2 = c2.cursor()
        cur2.execute(SQL % 3000)
        rows.extend(cur2.fetchall())
        cur2.close()
        c2.close()

    t = threading.Thread(target=read)
    t.start()
    t.join()
    check(rows, 3000)
