"""A throw-away PostgreSQL 15 cluster for the benchmarks: one initdb in a
temporary folder, listening on 127.0.0.1 only (and a Unix socket in its data
folder), one role and one database, login by trust on loopback. Built from
the helpers of tests/support (pgcluster.py, lxcommon.py).

    cluster = BenchCluster()
    cluster.start()          # cluster.port, .user, .database, .host
    cluster.psql("SELECT 1")
    cluster.stop()           # also removes the folder
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import lxcommon  # noqa: E402
import pgcluster  # noqa: E402

ROLE = "lx_bench"
DATABASE = "lx_bench"


def _conf(port, socket_dir):
    q = pgcluster._quote
    return "\n".join([
        "port = %d" % port,
        "listen_addresses = '127.0.0.1'",
        "unix_socket_directories = %s" % q(socket_dir),
        "ssl = off",
        "fsync = off",
        "synchronous_commit = off",
        "full_page_writes = off",
        "shared_buffers = 256MB",
        "work_mem = 16MB",
        "max_connections = 20",
        "max_wal_size = 1GB",
        "checkpoint_timeout = 30min",
        "autovacuum = off",
        "jit = off",
        "log_min_messages = warning",
        "",
    ])


class BenchCluster:
    def __init__(self):
        self.base_dir = None
        self.data_dir = None
        self.user = ROLE
        self.database = DATABASE
        self.host = "127.0.0.1"
        self.port = None
        self.password = ""
        self._os_user = None

    def start(self):
        self._os_user = lxcommon.service_user("postgres")
        self.base_dir = tempfile.mkdtemp(prefix="lxbench-")
        os.chmod(self.base_dir, 0o711)
        self.data_dir = os.path.join(self.base_dir, "data")
        os.makedirs(self.data_dir, mode=0o700)
        lxcommon.chown(self.data_dir, self._os_user)
        bin_dir = pgcluster.PG_BIN
        lxcommon.run([os.path.join(bin_dir, "initdb"), "-D", self.data_dir, "-U", pgcluster.SUPERUSER, "-N",
                      "-E", "UTF8", "--locale=C", "--auth=trust"], user=self._os_user, cwd=self.data_dir)
        pgcluster._single_user(self._os_user, self.data_dir, "postgres", [
            "CREATE ROLE %s LOGIN" % ROLE,
            "CREATE DATABASE %s OWNER %s ENCODING 'UTF8' TEMPLATE template0" % (DATABASE, ROLE),
        ])
        with open(os.path.join(self.data_dir, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\n"
                    "host %s %s 127.0.0.1/32 trust\n" % (DATABASE, ROLE))
        with open(os.path.join(self.data_dir, "postgresql.conf"), "a") as f:
            f.write("\ninclude 'lx.conf'\n")
        log = os.path.join(self.data_dir, "server.log")
        out = ""
        for _attempt in range(5):
            port = lxcommon.free_port()
            with open(os.path.join(self.data_dir, "lx.conf"), "w") as f:
                f.write(_conf(port, self.data_dir))
            lxcommon.chown(os.path.join(self.data_dir, "lx.conf"), self._os_user)
            out = lxcommon.run([os.path.join(bin_dir, "pg_ctl"), "-D", self.data_dir, "-l", log, "-w",
                                "-t", "60", "start"], user=self._os_user, cwd=self.data_dir, check=False)
            if "server started" in out:
                self.port = port
                return self
            time.sleep(0.1)
        tail = ""
        if os.path.exists(log):
            with open(log) as f:
                tail = f.read()[-4000:]
        self.stop()
        raise RuntimeError("PostgreSQL did not start:\n" + out + tail)

    def psql(self, sql, superuser=False):
        """Runs SQL through psql on the Unix socket; returns the unaligned,
        tuples-only output."""
        user = pgcluster.SUPERUSER if superuser else ROLE
        argv = [os.path.join(pgcluster.PG_BIN, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                "-h", self.data_dir, "-p", str(self.port), "-U", user, "-d", self.database, "-c", sql]
        return lxcommon.run(argv, user=self._os_user, cwd=self.data_dir).strip()

    def stop(self):
        if self.data_dir and os.path.exists(os.path.join(self.data_dir, "postmaster.pid")):
            lxcommon.run([os.path.join(pgcluster.PG_BIN, "pg_ctl"), "-D", self.data_dir, "-m", "immediate",
                          "-w", "-t", "30", "stop"], user=self._os_user, cwd="/", check=False)
        if self.base_dir and os.path.basename(self.base_dir).startswith("lxbench-"):
            shutil.rmtree(self.base_dir, ignore_errors=True)
        self.base_dir = self.data_dir = None
