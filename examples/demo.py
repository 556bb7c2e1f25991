#!/usr/bin/env python3
"""A short tour of the postgresql module, written as any DB-API 2.0 program.

It connects, creates a table, inserts rows with named parameters and with
executemany, reads them back with their Python types, rolls a transaction
back and shows that a second session sees only what was committed; then it
drops the table again.

The server comes from the environment: DEMO_HOST (default "localhost"),
DEMO_PORT (5432), DEMO_DATABASE ("postgres"), DEMO_USER ("postgres") and
DEMO_PASSWORD (none). The password is never printed.

Exits with 0 when every value came back as it was written, 1 otherwise.
"""

import datetime
import decimal
import os
import sys

import postgresql

TABLE = "demo_items"

UTC = datetime.timezone.utc
PARIS_SUMMER = datetime.timezone(datetime.timedelta(hours=2))
NEW_YORK_WINTER = datetime.timezone(datetime.timedelta(hours=-5))

# id, quantity (bigint), price (numeric), name (text), payload (bytea),
# added (timestamptz), note (text, may be NULL)
FIRST_ROW = {
    "id": 1,
    "quantity": 9007199254740993,  # 2**53 + 1: more than a float holds
    "price": decimal.Decimal("1234567890.12"),
    "name": "Grüße, 東京",
    "payload": bytes(range(256)),
    "added": datetime.datetime(2024, 3, 31, 2, 30, 0, 123456, tzinfo=PARIS_SUMMER),
    "note": None,
}
MORE_ROWS = [
    (2, -42, decimal.Decimal("0.01"), "it's quoted", b"\x00\x01\xff", datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC),
     "first of many"),
    (3, 0, decimal.Decimal("-99999.99"), "", b"", datetime.datetime(2000, 1, 1, 0, 0, 0, 1, tzinfo=NEW_YORK_WINTER), None),
    (4, 2**63 - 1, decimal.Decimal("3.14"), "line\nbreak", b"\\x41", datetime.datetime(1970, 1, 1, tzinfo=UTC), "last"),
]
COLUMNS = ("id", "quantity", "price", "name", "payload", "added", "note")
# The Python type each column must come back as (None aside).
EXPECTED_TYPES = (int, int, decimal.Decimal, str, bytes, datetime.datetime, str)


def settings():
    return {
        "host": os.environ.get("DEMO_HOST", "localhost"),
        "port": int(os.environ.get("DEMO_PORT", "5432")),
        "database": os.environ.get("DEMO_DATABASE", "postgres"),
        "user": os.environ.get("DEMO_USER", "postgres"),
        "password": os.environ.get("DEMO_PASSWORD", ""),
    }


def show(value):
    """A value's repr; long bytes shortened, date-times as ISO text with their
    offset."""
    if isinstance(value, bytes) and len(value) > 12:
        return "%r... (%d bytes)" % (value[:8], len(value))
    if isinstance(value, datetime.datetime):
        return value.isoformat(" ")
    return repr(value)


def check_row(written, read):
    """Problems of one row read back, as text lines."""
    problems = []
    for column, kind, want, got in zip(COLUMNS, EXPECTED_TYPES, written, read):
        if want is None:
            if got is not None:
                problems.append("%s: wrote NULL, read %s" % (column, show(got)))
            continue
        if type(got) is not kind:
            problems.append("%s: read %s of type %s, expected %s" % (column, show(got), type(got).__name__,
                                                                     kind.__name__))
        elif got != want:
            problems.append("%s: wrote %s, read %s" % (column, show(want), show(got)))
        elif kind is datetime.datetime and got.utcoffset() is None:
            problems.append("%s: read %s without a time zone" % (column, show(got)))
    return problems


def count_rows(cursor):
    cursor.execute("SELECT count(*) FROM " + TABLE)
    return cursor.fetchall()[0][0]


def run(s):
    # The connection string form; the same keys work as keyword arguments
    # (the second session below).
    dsn = "host=%s;port=%d;database=%s;user=%s;password=%s" % (
        s["host"], s["port"], s["database"], s["user"], s["password"])
    print("connecting to %s:%d, database %s, as %s" % (s["host"], s["port"], s["database"], s["user"]))
    conn = postgresql.connect(dsn)
    try:
        print("connected; autocommit is %s" % conn.autocommit)
        cur = conn.cursor()
        cur.execute("DROP TABLE IF EXISTS " + TABLE)
        cur.execute("CREATE TABLE %s (id integer PRIMARY KEY, quantity bigint, price numeric(12, 2), "
                    "name text, payload bytea, added timestamptz, note text)" % TABLE)
        print("created table %s" % TABLE)

        cur.execute("INSERT INTO %s (id, quantity, price, name, payload, added, note) "
                    "VALUES (:id, :quantity, :price, :name, :payload, :added, :note)" % TABLE, FIRST_ROW)
        print("inserted row 1 with named parameters")
        cur.executemany("INSERT INTO %s (id, quantity, price, name, payload, added, note) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)" % TABLE, MORE_ROWS)
        print("inserted rows 2 to %d with executemany" % (1 + len(MORE_ROWS)))

        cur.execute("SELECT id, quantity, price, name, payload, added, note FROM %s ORDER BY id" % TABLE)
        print("columns: %s" % ", ".join(d[0] for d in cur.description))
        rows = cur.fetchall()
        written = [tuple(FIRST_ROW[c] for c in COLUMNS)] + list(MORE_ROWS)
        problems = []
        if len(rows) != len(written):
            problems.append("read %d rows, wrote %d" % (len(rows), len(written)))
        for want, got in zip(written, rows):
            print("row %s:" % got[0])
            for column, value in zip(COLUMNS, got):
                print("  %-8s %-9s %s" % (column, type(value).__name__, show(value)))
            problems += ["row %s: %s" % (want[0], p) for p in check_row(want, got)]

        conn.autocommit = False
        cur.execute("INSERT INTO %s (id, name) VALUES (:id, :name)" % TABLE, {"id": 99, "name": "never kept"})
        inside = count_rows(cur)
        conn.rollback()
        after = count_rows(cur)
        print("inside a transaction: %d rows; after rollback: %d rows" % (inside, after))
        if (inside, after) != (len(written) + 1, len(written)):
            problems.append("rollback: %d rows inside, %d after" % (inside, after))
        conn.commit()  # ends the transaction that the last count began
        conn.autocommit = True

        # A second session, by keywords, sees the committed rows only.
        other = postgresql.connect(**s)
        try:
            seen = count_rows(other.cursor())
        finally:
            other.close()
        print("a second session sees %d rows" % seen)
        if seen != len(written):
            problems.append("the second session sees %d rows" % seen)

        cur.execute("DROP TABLE " + TABLE)
        cur.close()
        print("dropped table %s" % TABLE)
    finally:
        conn.close()

    if problems:
        print("values that did not come back as written:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print("every value came back as written")
    return 0


def main():
    s = settings()
    try:
        return run(s)
    except postgresql.Error as e:
        text = str(e)
        if s["password"]:
            text = text.replace(s["password"], "***")
        print("demo failed: %s: %s" % (type(e).__name__, text), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
