"""Text and jsonb values as the record store keeps them: many rows of empty,
null, ASCII and non-ASCII values, values longer than the connection's shared
string buffer, in a UTF-8 and a LATIN1 database, read again after a scroll."""
import pytest

import postgresql

# Per row g: the value of each column is a function of g, so every row of a
# long result can be checked against what Python computes itself.
TEXT_SQL = ("SELECT g, CASE g % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'row ' || g "
            "WHEN 3 THEN repeat('ü', g % 40) ELSE repeat('x', 70000 + g) END, "
            "CASE WHEN g % 4 = 0 THEN NULL ELSE jsonb_build_object('g', g, 's', repeat('é', g % 7)) END "
            "FROM generate_series(1, :n) g ORDER BY g")


def expected_row(g):
    text = {0: None, 1: "", 2: "row %d" % g, 3: "ü" * (g % 40), 4: "x" * (70000 + g)}[g % 5]
    js = None if g % 4 == 0 else '{"g": %d, "s": "%s"}' % (g, "é" * (g % 7))
    return (g, text, js)


@pytest.mark.parametrize("database", ["utf8", "latin1"])
def test_text_and_jsonb_of_many_rows(pg_keys, lx_servers, database):
    keys = dict(pg_keys, database=lx_servers["pg"]["databases"][database])
    c = postgresql.connect(**keys)
    try:
        cur = c.cursor()
        n = 400
        cur.execute(TEXT_SQL, {"n": n})
        expected = [expected_row(g) for g in range(1, n + 1)]
        assert cur.fetchmany(7) == expected[:7]
        assert cur.fetchall() == expected[7:]
        cur.scroll(0, "absolute")
        assert cur.fetchall() == expected
        # The session goes on with a statement of other columns.
        assert cur.execute("SELECT 'après'::text, ''::text, '[]'::jsonb").fetchone() == ("après", "", "[]")
    finally:
        c.close()
