#!/usr/bin/env python3
"""Our module `postgresql` side by side with the Python drivers that Debian
ships (psycopg2, psycopg 3, asyncpg, pg8000), on the same data in one run.
A benchmark, never a test: nothing here is used by the module or its tests.

    python3 bench/python/drivers.py [--runs 3] [--drivers ...] [--workloads ...]
                                    [--baseline-module-dir DIR]

It installs the missing peers from Debian's apt, starts its own throw-away
PostgreSQL 15 server on 127.0.0.1 (benchcluster.py), loads the data, runs
every workload of every driver in a fresh process (several runs each, the
drivers taking turns), checks each result, and prints the best and the
median time, each driver's ratio to ours (to the fastest peer when ours is
not available) and the peak resident memory of the process. Then the floors
(pgfloor_bench, a C reader that frames the messages without decoding them:
the fetch query with text values, the goal's floor, and with binary values,
and the bytea query with binary values) and the engine-level read
(pgread_bench, when it is built).

Workloads:
  fetch        SELECT * of 1,000,000 rows (int4, int8, float8, 20-character
               text, timestamp, numeric, bool), fetchall() (asyncpg: fetch)
  small        20,000 single-row parameterised queries on one connection,
               each row checked
  executemany  50,000 three-column inserts in one executemany, then commit
  bytea        1,000 rows of 50 KB bytea, fetched
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

OURS = "postgresql"
# driver -> (module to import, Debian package)
PEERS = {
    "psycopg2": ("psycopg2", "python3-psycopg2"),
    "psycopg": ("psycopg", "python3-psycopg"),
    "asyncpg": ("asyncpg", "python3-asyncpg"),
    "pg8000": ("pg8000", "python3-pg8000"),
}
DRIVERS = [OURS] + list(PEERS)
# Our module of another build (--baseline-module-dir), run in the same turns
# as the others so that a change is measured side by side with its base.
BASELINE = "postgresql-base"
WORKLOADS = ["fetch", "small", "executemany", "bytea"]
WORKLOAD_TITLES = {
    "fetch": "fetch: 1,000,000 rows x 7 columns, fetchall() (asyncpg: fetch)",
    "small": "small: 20,000 single-row parameterised queries, each checked",
    "executemany": "executemany: 50,000 three-column inserts in one call, then commit",
    "bytea": "bytea: 1,000 rows of 50 KB bytea, fetched",
}

FETCH_ROWS = 1000000
FETCH_SQL = "SELECT a, b, c, d, e, f, g FROM lx_bench_read"
SMALL_QUERIES = 20000
INSERT_ROWS = 50000
BYTEA_ROWS = 1000
BYTEA_SIZE = 50000
BYTEA_SQL = "SELECT id, data FROM lx_bench_bytea ORDER BY id"
TIME_BASE = datetime.datetime(2020, 1, 1)

# The data, loaded once per run of the benchmark. lx_bench_read is the table
# that pgread_bench reads too (it keeps a table of 1,000,000 rows).
LOAD_SQL = [
    "DROP TABLE IF EXISTS lx_bench_read, lx_bench_ins, lx_bench_bytea",
    "CREATE TABLE lx_bench_read (a int4, b int8, c float8, d text, e timestamp, f numeric, g bool)",
    "INSERT INTO lx_bench_read SELECT g, g * 1000003::int8, g / 7.0, 'text value ' || lpad(g::text, 9, '0'), "
    "timestamp '2020-01-01' + g * interval '1 second', (g * 3.14159)::numeric(12,4), g %% 2 = 0 "
    "FROM generate_series(1, %d) g" % FETCH_ROWS,
    "CREATE INDEX lx_bench_read_a ON lx_bench_read (a)",
    "CREATE TABLE lx_bench_ins (a int4, b text, c float8)",
    "CREATE TABLE lx_bench_bytea (id int4 PRIMARY KEY, data bytea)",
    "ALTER TABLE lx_bench_bytea ALTER COLUMN data SET STORAGE EXTERNAL",
    # md5 gives 16 bytes: 3125 of them are 50,000 bytes, different per row.
    "INSERT INTO lx_bench_bytea SELECT g, decode(repeat(md5(g::text), %d), 'hex') "
    "FROM generate_series(1, %d) g" % (BYTEA_SIZE // 16, BYTEA_ROWS),
    "VACUUM ANALYZE",
    "CHECKPOINT",
]

# The server's own checksums of the data, compared with what each driver
# returns.
REFERENCE_SQL = {
    "fetch": "SELECT count(*), sum(a), sum(b), sum(c), sum(length(d)), "
             "sum(extract(epoch FROM e - timestamp '2020-01-01'))::int8, sum(f), count(*) FILTER (WHERE g) "
             "FROM lx_bench_read",
    "bytea": "SELECT count(*), sum(length(data)), md5(string_agg(md5(data), '' ORDER BY id)) FROM lx_bench_bytea",
}
REFERENCE_KEYS = {
    "fetch": ["count", "sum_a", "sum_b", "sum_c", "sum_len_d", "sum_e_seconds", "sum_f", "count_g"],
    "bytea": ["count", "bytes", "md5"],
}


def small_keys():
    """The keys of the single-row queries: spread over the table."""
    return [(i * 7919) % FETCH_ROWS + 1 for i in range(SMALL_QUERIES)]


def text_of(a):
    return "text value %09d" % a


def insert_rows():
    return [(i, "row %d" % i, i * 0.25) for i in range(1, INSERT_ROWS + 1)]


# ---------------------------------------------------------------------------
# The worker: one driver, one workload, one run, in a process of its own.


class Mismatch(Exception):
    pass


def expect(what, got, want):
    if got != want:
        raise Mismatch("%s: %r, expected %r" % (what, got, want))


def peak_rss_mb():
    """VmHWM of this process (ru_maxrss where /proc is missing), in MB."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class DbApiDriver:
    """A DB-API 2.0 driver; subclasses say how to connect and mark
    parameters."""

    module_name = None

    def __init__(self, conn):
        self.info = conn
        self.module = __import__(self.module_name)
        self.conn = None

    def marker(self, index, name):
        return "%s"

    def params(self, names, values):
        return tuple(values)

    def connect(self):
        raise NotImplementedError

    def close(self):
        self.conn.close()

    def query(self, sql, params=None):
        cur = self.conn.cursor()
        if params is None:
            cur.execute(sql)
        else:
            cur.execute(sql, params)
        rows = cur.fetchall()
        cur.close()
        return rows

    def run_small(self, sql, names, keys, check):
        cur = self.conn.cursor()
        for k in keys:
            cur.execute(sql, self.params(names, (k,)))
            check(k, cur.fetchall())
        cur.close()

    def begin_insert(self):
        """Before the timed executemany: an empty table, committed."""
        cur = self.conn.cursor()
        cur.execute("TRUNCATE lx_bench_ins")
        cur.close()
        self.conn.commit()

    def executemany(self, sql, rows):
        cur = self.conn.cursor()
        cur.executemany(sql, rows)
        cur.close()
        self.conn.commit()


class Ours(DbApiDriver):
    module_name = OURS

    def __init__(self, conn):
        sys.path.insert(0, conn["module_dir"])
        super().__init__(conn)
        self.named = getattr(self.module, "paramstyle", "named") == "named"

    def connect_string(self):
        parts = ["host=%s" % self.info["host"], "port=%d" % self.info["port"],
                 "database=%s" % self.info["database"], "user=%s" % self.info["user"]]
        if self.info.get("password"):
            parts.append("password=%s" % self.info["password"])
        return ";".join(parts)

    def connect(self):
        self.conn = self.module.connect(self.connect_string())

    def marker(self, index, name):
        return ":" + name if self.named else "?"

    def params(self, names, values):
        return dict(zip(names, values)) if self.named else tuple(values)

    def begin_insert(self):
        # The connection starts in autocommit; the insert runs in one
        # transaction, as with the peers.
        if getattr(self.conn, "autocommit", False):
            self.conn.autocommit = False
        super().begin_insert()


class Psycopg2(DbApiDriver):
    module_name = "psycopg2"

    def connect(self):
        i = self.info
        self.conn = self.module.connect(host=i["host"], port=i["port"], dbname=i["database"], user=i["user"],
                                        password=i.get("password") or None, sslmode="disable")


class Psycopg(DbApiDriver):
    module_name = "psycopg"

    def connect(self):
        i = self.info
        self.conn = self.module.connect(host=i["host"], port=i["port"], dbname=i["database"], user=i["user"],
                                        password=i.get("password") or None, sslmode="disable")


class Pg8000(DbApiDriver):
    module_name = "pg8000"

    def connect(self):
        i = self.info
        self.conn = self.module.connect(user=i["user"], host=i["host"], port=i["port"], database=i["database"],
                                        password=i.get("password") or None)


class Asyncpg:
    """asyncpg through its own calls (fetch, executemany), on one event
    loop."""

    def __init__(self, conn):
        import asyncio
        self.info = conn
        self.module = __import__("asyncpg")
        self.loop = asyncio.new_event_loop()
        self.conn = None

    def marker(self, index, name):
        return "$%d" % (index + 1)

    def params(self, names, values):
        return tuple(values)

    def connect(self):
        i = self.info
        self.conn = self.loop.run_until_complete(self.module.connect(
            host=i["host"], port=i["port"], database=i["database"], user=i["user"],
            password=i.get("password") or None, ssl=False))

    def close(self):
        self.loop.run_until_complete(self.conn.close())
        self.loop.close()

    def query(self, sql, params=None):
        return self.loop.run_until_complete(self.conn.fetch(sql, *(params or ())))

    def run_small(self, sql, names, keys, check):
        async def run():
            for k in keys:
                check(k, await self.conn.fetch(sql, k))
        self.loop.run_until_complete(run())

    def begin_insert(self):
        self.loop.run_until_complete(self.conn.execute("TRUNCATE lx_bench_ins"))

    def executemany(self, sql, rows):
        async def run():
            async with self.conn.transaction():
                await self.conn.executemany(sql, rows)
        self.loop.run_until_complete(run())


class OursBaseline(Ours):
    def __init__(self, conn):
        super().__init__(dict(conn, module_dir=conn["baseline_module_dir"]))


DRIVER_CLASSES = {OURS: Ours, BASELINE: OursBaseline, "psycopg2": Psycopg2, "psycopg": Psycopg, "asyncpg": Asyncpg,
                  "pg8000": Pg8000}


def as_decimal(v):
    """A numeric as Decimal; a driver that gives float or str is accepted
    when the value is the same."""
    return v if isinstance(v, Decimal) else Decimal(str(v))


def check_fetch(rows, ref):
    expect("rows", len(rows), ref["count"])
    cols = list(zip(*rows))
    expect("column count", len(cols), 7)
    a, b, c, d, e, f, g = cols
    expect("sum of int4", sum(a), int(ref["sum_a"]))
    expect("sum of int8", sum(b), int(ref["sum_b"]))
    want_c = float(ref["sum_c"])
    got_c = sum(c)
    if abs(got_c - want_c) > 1e-9 * abs(want_c):
        raise Mismatch("sum of float8: %r, expected %r" % (got_c, want_c))
    for ai, di in zip(a, d):
        if di != text_of(ai):
            raise Mismatch("text of row %r: %r, expected %r" % (ai, di, text_of(ai)))
    expect("sum of text lengths", sum(map(len, d)), int(ref["sum_len_d"]))
    if not all(type(x) is datetime.datetime for x in e):
        raise Mismatch("timestamp as %s, expected datetime.datetime" % type(e[0]).__name__)
    span = sum((x - TIME_BASE for x in e), datetime.timedelta(0))
    expect("sum of timestamps (seconds after 2020-01-01)", span.days * 86400 + span.seconds, int(ref["sum_e_seconds"]))
    expect("sum of numeric", sum(map(as_decimal, f)), Decimal(ref["sum_f"]))
    if not all(type(x) is bool for x in g):
        raise Mismatch("bool as %s" % type(g[0]).__name__)
    expect("count of true", sum(g), int(ref["count_g"]))


def check_bytea(rows, ref):
    expect("rows", len(rows), int(ref["count"]))
    total = 0
    digests = []
    for i, row in enumerate(rows, 1):
        expect("id", row[0], i)
        data = bytes(row[1])
        total += len(data)
        digests.append(hashlib.md5(data).hexdigest())
    expect("bytes", total, int(ref["bytes"]))
    expect("md5 of the row md5s", hashlib.md5("".join(digests).encode()).hexdigest(), ref["md5"])


def small_check(k, rows):
    if len(rows) != 1:
        raise Mismatch("key %d: %d rows" % (k, len(rows)))
    r = rows[0]
    if r[0] != k or r[1] != k * 1000003 or r[2] != text_of(k):
        raise Mismatch("key %d: %r" % (k, tuple(r)))


def worker(name, workload, conn):
    """Runs one workload once; returns the result dict (seconds, peak_mb,
    and what the check saw)."""
    driver = DRIVER_CLASSES[name](conn)
    driver.connect()
    out = {"driver": name, "workload": workload}
    if workload == "probe":
        out["rows"] = [tuple(r) for r in driver.query("SELECT 1")]
        out["module"] = getattr(driver.module, "__file__", "")
        out["version"] = str(getattr(driver.module, "__version__", getattr(driver.module, "version", "")))
        driver.close()
        return out
    if workload == "fetch":
        start = time.perf_counter()
        rows = driver.query(FETCH_SQL)
        out["seconds"] = time.perf_counter() - start
        out["peak_mb"] = peak_rss_mb()
        out["types"] = [type(v).__name__ for v in rows[0]] if rows else []
        check_fetch(rows, conn["reference"]["fetch"])
        del rows
    elif workload == "small":
        sql = "SELECT a, b, d FROM lx_bench_read WHERE a = %s" % driver.marker(0, "a")
        keys = small_keys()
        start = time.perf_counter()
        driver.run_small(sql, ["a"], keys, small_check)
        out["seconds"] = time.perf_counter() - start
        out["peak_mb"] = peak_rss_mb()
    elif workload == "executemany":
        names = ["a", "b", "c"]
        sql = "INSERT INTO lx_bench_ins (a, b, c) VALUES (%s)" % ", ".join(
            driver.marker(i, n) for i, n in enumerate(names))
        rows = [driver.params(names, r) for r in insert_rows()]
        driver.begin_insert()
        start = time.perf_counter()
        driver.executemany(sql, rows)
        out["seconds"] = time.perf_counter() - start
        out["peak_mb"] = peak_rss_mb()
        got = tuple(driver.query("SELECT count(*), sum(a), sum(length(b)), sum(c) FROM lx_bench_ins")[0])
        want = insert_rows()
        expect("inserted rows, sum(a), sum(length(b)), sum(c)", tuple(got),
               (len(want), sum(r[0] for r in want), sum(len(r[1]) for r in want), sum(r[2] for r in want)))
    elif workload == "bytea":
        start = time.perf_counter()
        rows = driver.query(BYTEA_SQL)
        out["seconds"] = time.perf_counter() - start
        out["peak_mb"] = peak_rss_mb()
        out["types"] = [type(v).__name__ for v in rows[0]] if rows else []
        check_bytea(rows, conn["reference"]["bytea"])
        del rows
    else:
        raise ValueError("unknown workload " + workload)
    out["check"] = "ok"
    driver.close()
    return out


def worker_main(name, workload):
    conn = json.loads(os.environ["LX_BENCH_CONN"])
    try:
        out = worker(name, workload, conn)
    except Mismatch as e:
        out = {"driver": name, "workload": workload, "error": "WRONG RESULT: %s" % e, "wrong": True}
    except Exception as e:  # reported, not raised: the other drivers go on
        out = {"driver": name, "workload": workload, "error": "%s: %s" % (type(e).__name__, e)}
    sys.stdout.write("\nLXBENCH " + json.dumps(out) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# The harness.


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def importable(module):
    return subprocess.run([PYTHON, "-c", "import " + module], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def apt_install(packages):
    """Installs Debian packages; returns the error text or None."""
    if os.geteuid() != 0:
        return "not root: install %s yourself" % " ".join(packages)
    if not shutil.which("apt-get"):
        return "no apt-get on this machine"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    argv = ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + packages
    for attempt in range(2):
        p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode == 0:
            return None
        if attempt == 0:
            log("apt-get install failed; apt-get update and once more")
            subprocess.run(["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return "apt-get install failed: " + p.stdout.strip().splitlines()[-1] if p.stdout.strip() else "apt-get failed"


def ensure_peers(names, install):
    """The peers that can be imported, installing the missing ones; returns
    {name: error} for those that cannot."""
    missing = [n for n in names if not importable(PEERS[n][0])]
    if missing and install:
        packages = [PEERS[n][1] for n in missing]
        log("installing " + " ".join(packages))
        error = apt_install(packages)
        if error:
            log(error)
    return {n: "not installed (%s)" % PEERS[n][1] for n in missing if not importable(PEERS[n][0])}


def load_data(cluster):
    for sql in LOAD_SQL:
        cluster.psql(sql, superuser=sql.startswith("CHECKPOINT"))
    reference = {}
    for workload, sql in REFERENCE_SQL.items():
        values = cluster.psql(sql).split("|")
        reference[workload] = dict(zip(REFERENCE_KEYS[workload], values))
    reference["fetch"]["count"] = int(reference["fetch"]["count"])
    return reference


def run_worker(name, workload, conn, timeout, prefix=()):
    env = dict(os.environ, LX_BENCH_CONN=json.dumps(conn))
    argv = list(prefix) + [PYTHON, os.path.abspath(__file__), "--worker", name, workload]
    try:
        p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"driver": name, "workload": workload, "error": "timed out after %d s" % timeout}
    for line in reversed(p.stdout.splitlines()):
        if line.startswith("LXBENCH "):
            return json.loads(line[len("LXBENCH "):])
    tail = (p.stderr.strip().splitlines() or ["exit code %d" % p.returncode])[-1]
    return {"driver": name, "workload": workload, "error": "the worker died: " + tail}


def find_floor(build_dir, work_dir):
    """pgfloor_bench of the build, else compiled here with the C compiler."""
    built = os.path.join(build_dir, "bench", "pgfloor_bench")
    if os.access(built, os.X_OK):
        return built, None
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None, "not built and no C compiler"
    out = os.path.join(work_dir, "pgfloor_bench")
    p = subprocess.run([cc, "-std=c11", "-O2", "-o", out, os.path.join(ROOT, "bench", "PgFloorBench.c")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        return None, "does not compile: " + p.stdout.strip()[-300:]
    return out, None


# The floors: the fetch query with text values (the goal's floor) and with
# binary values (what the drivers that read binary values ask the server
# for), and the bytea query with binary values.
FLOORS = [("fetch", "text", FETCH_SQL), ("fetch", "binary", FETCH_SQL), ("bytea", "binary", BYTEA_SQL)]


def run_floors(binary, conn, runs, workloads):
    floors = {}
    for workload, form, sql in FLOORS:
        if workload in workloads:
            floors["%s %s" % (workload, form)] = run_floor(binary, conn, runs, sql, form)
    return floors


def run_floor(binary, conn, runs, sql, form):
    p = subprocess.run([binary, conn["host"], str(conn["port"]), conn["user"], conn["database"], str(runs), sql, form],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if p.returncode != 0:
        return {"error": p.stdout.strip()}
    times, size, rows = [], 0, 0
    for line in p.stdout.splitlines():
        if line.startswith("run "):
            fields = line.split()
            times.append(float(fields[2]))
            size, rows = int(fields[4]), int(fields[6])
    return {"times": times, "bytes": size, "rows": rows}


def run_engine(build_dir, conn, runs):
    binary = os.path.join(build_dir, "bench", "pgread_bench")
    if not os.access(binary, os.X_OK):
        return {"error": "pgread_bench not built (configure with -DPG_BENCH_LIBPQ=ON, needs libpq-dev; "
                         "build the target pgread_bench)"}
    env = dict(os.environ, PGHOST=conn["host"], PGPORT=str(conn["port"]), PGUSER=conn["user"],
               PGPASSWORD=conn.get("password", ""), PGDATABASE=conn["database"], LX_BENCH_RUNS=str(runs))
    p = subprocess.run([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=1200)
    if p.returncode != 0:
        return {"error": p.stdout.strip()[-500:]}
    return {"lines": p.stdout.strip().splitlines()}


def ensure_perf():
    if shutil.which("perf"):
        return None
    return apt_install(["linux-perf"])


def profile(name, workload, conn, work_dir, timeout):
    """The worker under perf record; returns perf report's top entries."""
    error = ensure_perf()
    if error:
        return "perf not available: " + error
    data = os.path.join(work_dir, "perf-%s-%s.data" % (name, workload))
    result = run_worker(name, workload, conn, timeout, prefix=["perf", "record", "-q", "-F", "999", "-g", "-o", data,
                                                               "--"])
    if "error" in result:
        return "the profiled run failed: " + result["error"]
    p = subprocess.run(["perf", "report", "--stdio", "--no-children", "-g", "none", "--percent-limit", "1",
                        "-i", data], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = [line for line in p.stdout.splitlines() if line.strip() and not line.startswith("#")]
    return "\n".join(lines[:30])


def load_average():
    try:
        return "%.1f" % os.getloadavg()[0]
    except OSError:
        return "?"


def fmt_seconds(t):
    return "%.3f" % t if t < 100 else "%.1f" % t


def summarize(results, runs):
    """{(driver, workload): [result, ...]} -> {(driver, workload): summary}"""
    out = {}
    for key, items in results.items():
        errors = [r["error"] for r in items if "error" in r]
        times = [r["seconds"] for r in items if "seconds" in r and "error" not in r]
        out[key] = {
            "best": min(times) if times else None,
            "median": statistics.median(times) if times else None,
            "peak_mb": max((r.get("peak_mb", 0) for r in items if "error" not in r), default=None),
            "runs": len(times),
            "error": errors[0] if errors else None,
            "wrong": any(r.get("wrong") for r in items),
            "types": next((r["types"] for r in items if "types" in r), None),
        }
    return out


def print_report(summary, drivers, workloads, unavailable, floors, engine, runs, profiles, load):
    ours_ok = OURS in drivers and OURS not in unavailable
    lines = []
    add = lines.append
    add("Python drivers, %d run(s) each, one fresh process per run; times in seconds (best, median);" % runs)
    add("ratio: best time / the best time of the driver named in the workload's line (above 1 is slower).")
    add("%d CPUs; load average at the start %s, at the end %s (other work on the machine makes the times noisy)."
        % (os.cpu_count() or 0, load[0], load[1]))
    for name in drivers:
        if name in unavailable:
            add("%s: not available (%s)" % (name, unavailable[name]))
    goals = {"fetch": 0.7, "small": 0.9, "executemany": 1.0, "bytea": 1.0}
    for workload in workloads:
        rows = [(n, summary.get((n, workload))) for n in drivers if n not in unavailable]
        peers = [s["best"] for n, s in rows
                 if n not in (OURS, BASELINE) and s and s["best"] is not None and not s["wrong"]]
        fastest = min(peers) if peers else None
        ours = summary.get((OURS, workload))
        if ours_ok and ours and ours["best"] and not ours["wrong"]:
            ref, ref_name = ours["best"], OURS
        else:
            ref = fastest
            ref_name = "fastest peer, " + next(
                (n for n, s in rows if n not in (OURS, BASELINE) and s and s["best"] == fastest), "-")
        add("")
        add("%s (ratio to %s)" % (WORKLOAD_TITLES[workload], ref_name))
        add("%-12s %-11s %9s %9s %7s %8s  %s" % ("", "driver", "best", "median", "ratio", "peak MB", "check"))
        for name, s in rows:
            if s is None:
                continue
            if s["best"] is None:
                add("%-12s %-11s %s" % ("", name, s["error"]))
                continue
            ratio = "%.2f" % (s["best"] / ref) if ref else "-"
            check = "WRONG: " + s["error"] if s["wrong"] else ("ok" if not s["error"] else "error: " + s["error"])
            add("%-12s %-11s %9s %9s %7s %8.0f  %s" % ("", name, fmt_seconds(s["best"]), fmt_seconds(s["median"]),
                                                       ratio, s["peak_mb"], check))
        if ours_ok and ours and ours["best"] and fastest and not ours["wrong"]:
            add("%-12s ours / fastest peer %.2f (goal at most %.1f)" % ("", ours["best"] / fastest, goals[workload]))
        if workload == "fetch":
            types = {n: s["types"] for n, s in rows if s and s["types"]}
            if len(set(map(tuple, types.values()))) > 1:
                for n, t in types.items():
                    add("%-12s %-11s values: %s" % ("", n, ", ".join(t)))
    add("")
    for key, floor in (floors or {}).items():
        workload, form = key.split()
        if "error" in floor:
            add("floor        %s, %s values: pgfloor_bench: %s" % (workload, form, floor["error"]))
        elif floor["times"]:
            best = min(floor["times"])
            add("floor        %s, %s values: %s s best, %s median, %d rows, %.1f MB framed (no value decoded)"
                % (workload, form, fmt_seconds(best), fmt_seconds(statistics.median(floor["times"])), floor["rows"],
                   floor["bytes"] / 1e6))
            ours = summary.get((OURS, workload))
            if ours_ok and ours and ours["best"]:
                goal = " (goal at most 2.5)" if key == "fetch text" else ""
                add("%-12s ours / floor %.2f%s" % ("", ours["best"] / best, goal))
    if engine is not None:
        if "error" in engine:
            add("engine       %s" % engine["error"])
        else:
            for line in engine["lines"]:
                add("engine       " + line)
    for (name, workload), text in profiles.items():
        add("")
        add("profile of %s %s (perf, top entries):" % (name, workload))
        add(text)
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=int(os.environ.get("LX_BENCH_RUNS", "3")),
                    help="runs per driver and workload (3; LX_BENCH_RUNS)")
    ap.add_argument("--drivers", nargs="+", choices=DRIVERS, default=DRIVERS)
    ap.add_argument("--workloads", nargs="+", choices=WORKLOADS, default=WORKLOADS)
    ap.add_argument("--module-dir", default=os.environ.get("LX_PYTHON_MODULE_DIR",
                                                           os.path.join(ROOT, "build", "src", "python")),
                    help="folder of the built postgresql module (LX_PYTHON_MODULE_DIR; build/src/python)")
    ap.add_argument("--baseline-module-dir",
                    help="folder of another build of the module, run side by side as %s" % BASELINE)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"),
                    help="build folder with bench/pgfloor_bench and bench/pgread_bench (build)")
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers with apt-get")
    ap.add_argument("--no-floor", action="store_true", help="leave out the floor and the engine-level read")
    ap.add_argument("--profile", action="append", default=[], metavar="DRIVER:WORKLOAD",
                    help="also run this one under perf (installs linux-perf) and print the top entries")
    ap.add_argument("--timeout", type=int, default=900, help="seconds per run of a worker (900)")
    ap.add_argument("--json", help="write every result to this file as well")
    ap.add_argument("--worker", nargs=2, metavar=("DRIVER", "WORKLOAD"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker_main(*args.worker)
        return 0
    runs = max(1, args.runs)
    drivers = [n for n in DRIVERS if n in args.drivers]
    if args.baseline_module_dir:
        drivers.insert(1, BASELINE)
    profiles_wanted = []
    for item in args.profile:
        name, _, workload = item.partition(":")
        if name not in DRIVERS or workload not in WORKLOADS:
            ap.error("--profile wants DRIVER:WORKLOAD, e.g. psycopg2:fetch")
        profiles_wanted.append((name, workload))

    unavailable = ensure_peers([n for n in drivers if n not in (OURS, BASELINE)], not args.no_install)

    sys.path.insert(0, HERE)
    import benchcluster
    cluster = benchcluster.BenchCluster()

    def terminate(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminate)
    work_dir = tempfile.mkdtemp(prefix="lxbench-work-")
    load_start = load_average()
    try:
        log("starting the throw-away server")
        cluster.start()
        log("loading the data (1,000,000 rows, 1,000 x 50 KB bytea)")
        started = time.monotonic()
        reference = load_data(cluster)
        log("loaded in %.1f s" % (time.monotonic() - started))
        conn = {"host": cluster.host, "port": cluster.port, "user": cluster.user, "database": cluster.database,
                "password": cluster.password, "module_dir": os.path.abspath(args.module_dir),
                "baseline_module_dir": os.path.abspath(args.baseline_module_dir or args.module_dir),
                "reference": reference}

        for name in drivers:
            if name in unavailable:
                continue
            probe = run_worker(name, "probe", conn, 120)
            if "error" in probe:
                unavailable[name] = probe["error"]
                log("%s: not available (%s)" % (name, probe["error"]))
            else:
                log("%s %s: %s" % (name, probe.get("version", ""), probe.get("module", "")))
        active = [n for n in drivers if n not in unavailable]

        results = {}
        for workload in args.workloads:
            for run in range(runs):
                # The drivers take turns, each run in another order, so that
                # a burst of load elsewhere does not hit one driver only.
                order = active[run % len(active):] + active[:run % len(active)] if active else []
                for name in order:
                    log("%s run %d/%d: %s" % (workload, run + 1, runs, name))
                    r = run_worker(name, workload, conn, args.timeout)
                    if "error" in r:
                        log("  " + r["error"])
                    else:
                        log("  %.3f s" % r["seconds"])
                    results.setdefault((name, workload), []).append(r)

        floors = engine = None
        if not args.no_floor:
            binary, error = find_floor(args.build_dir, work_dir)
            log("floors")
            floors = run_floors(binary, conn, runs, args.workloads) if binary else {"fetch text": {"error": error}}
            log("engine-level read (pgread_bench)")
            engine = run_engine(args.build_dir, conn, runs)

        profiles = {}
        for name, workload in profiles_wanted:
            if name in unavailable:
                profiles[(name, workload)] = "not available"
                continue
            log("profiling %s %s" % (name, workload))
            profiles[(name, workload)] = profile(name, workload, conn, work_dir, args.timeout)

        summary = summarize(results, runs)
        load = (load_start, load_average())
        report = print_report(summary, drivers, args.workloads, unavailable, floors, engine, runs, profiles, load)
        print(report)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"runs": runs, "unavailable": unavailable, "floors": floors, "engine": engine,
                           "results": {"%s/%s" % k: v for k, v in results.items()}}, f, indent=2)
    finally:
        cluster.stop()
        shutil.rmtree(work_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
