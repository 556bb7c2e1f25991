"""Creating and freeing many module objects keeps memory flat."""
import gc
import os

import pytest

import postgresql

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def churn(count):
    for i in range(count):
        b = postgresql.Binary(b"0123456789abcdef" * 4)
        memoryview(b).release()
        b.value = "text %d" % i
        s = postgresql.connection_pool[1000 + i % 50]  # pools no other test uses
        s.max_size = 5 + i % 7
        repr(s)
        t = postgresql.Timestamp(2020, 1, 2, 3, 4, 5.5)
        postgresql.TimestampFromTicks(1e9 + i)
        try:
            postgresql.Binary(i)
        except BufferError:
            pass
        del b, s, t


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine holds freed memory by design")
def test_100000_objects_keep_memory_flat():
    churn(20000)  # warm-up: caches, the 50 pools' settings, the allocator's arenas
    gc.collect()
    before = resident_kib()
    churn(100000)
    gc.collect()
    grown = resident_kib() - before
    assert grown < 4096, f"resident memory grew by {grown} KiB"
