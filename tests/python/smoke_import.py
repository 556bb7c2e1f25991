"""Imports the postgresql module and checks its basics without pytest (for
interpreters that have none). Usage: smoke_import.py MODULE_DIR"""
import datetime
import sys

sys.path.insert(0, sys.argv[1])
import postgresql  # noqa: E402

assert postgresql.__file__.startswith(sys.argv[1]), postgresql.__file__
assert (postgresql.apilevel, postgresql.threadsafety, postgresql.paramstyle, postgresql.version) == \
    ("2.0", 2, "named", "1.0.1")
assert issubclass(postgresql.PgOperationalError, postgresql.OperationalError)
assert issubclass(postgresql.OperationalError, postgresql.DatabaseError)
assert issubclass(postgresql.Error, Exception) and issubclass(postgresql.Warning, Exception)
assert postgresql.Time(1, 2, 3.5) == datetime.time(1, 2, 3, 500000)
assert postgresql.Timestamp(2020, 12, 31, 23, 59, 59.9999996) == datetime.datetime(2021, 1, 1)
assert postgresql.Binary("a\x00b") == b"a\x00b" and memoryview(postgresql.Binary(b"xy")).readonly
assert 508 in postgresql.STRING and 517 in postgresql.STRING and postgresql.NUMBER == 511 and 513 in postgresql.NUMBER
assert issubclass(postgresql.PgIntegrityError, postgresql.IntegrityError)
assert issubclass(postgresql.PgIntegrityError, postgresql.PgOperationalError)
pool = postgresql.connection_pool
assert pool.enabled is False and pool.max_size == 100 and pool[2**40].id == 2**40
try:
    pool.min_size = -1
except postgresql.OperationalError as e:
    assert str(e) == "Invalid pool size"
else:
    raise AssertionError("negative min_size accepted")
try:
    postgresql.TimeFromTicks(1e300)
except postgresql.ProgrammingError:
    pass
else:
    raise AssertionError("ticks out of range accepted")
print("postgresql %s imports on Python %s" % (postgresql.version, sys.version.split()[0]))
