#!/usr/bin/env python3
"""A throw-away PostgreSQL 15 installation for the tests.

Two clusters made from one initdb: "main" serves TLS with an RSA
certificate, "ecdsa" the same data with an ECDSA P-384 certificate. Both
listen on 127.0.0.1 (and ::1 where it exists) on free ports, with one role
per login method (see ROLES) and a UTF8 and a LATIN1 database.

    pgcluster.py start --dir DIR     # prints the state as JSON
    pgcluster.py stop --dir DIR

Most users go through servers.py, which starts the proxies too.
"""

import argparse
import json
import os
import secrets
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lxcommon  # noqa: E402

PG_BIN = os.environ.get("LX_PG_BIN", "/usr/lib/postgresql/15/bin")
SUPERUSER = "postgres"

# key -> (role name, pg_hba method, password stored with, extra role options)
# The password is random per start; None: the role has none. "hostssl" in
# the method column makes the line accept TLS connections only.
ROLES = {
    "admin": ("lx_admin", "scram-sha-256", "scram-sha-256", "SUPERUSER"),
    "trust": ("lx_trust", "trust", None, ""),
    "password": ("lx_password", "password", "scram-sha-256", ""),
    "md5": ("lx_md5", "md5", "md5", ""),
    "scram": ("lx_scram", "scram-sha-256", "scram-sha-256", ""),
    "cert": ("lx_cert", "hostssl cert clientcert=verify-full", None, ""),
}

DATABASES = {
    "utf8": ("lx_utf8", "UTF8"),
    "latin1": ("lx_latin1", "LATIN1"),
    # Stores and sends the bytes of a text as they are (no encoding checked).
    "sql_ascii": ("lx_sql_ascii", "SQL_ASCII"),
}


def have_postgis():
    """True when the PostGIS extension of the server's version is installed."""
    share = os.environ.get("LX_PG_SHARE", "/usr/share/postgresql/15")
    return os.path.exists(os.path.join(share, "extension", "postgis.control"))


def _openssl(args, cwd):
    lxcommon.run(["openssl"] + args, cwd=cwd)


def make_certificates(cert_dir, server_user):
    """CA, RSA server certificate, ECDSA P-384 server certificate and a client
    certificate for the cert role, all for localhost, 127.0.0.1 and ::1."""
    os.makedirs(cert_dir, exist_ok=True)
    with open(os.path.join(cert_dir, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    with open(os.path.join(cert_dir, "client.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=clientAuth\n")
    _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
              "-days", "3", "-subj", "/CN=lx test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cert_dir)

    def issue(name, newkey, subject, ext, digest, pkeyopts=()):
        args = ["req", "-new", "-newkey", newkey, "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", subject]
        for opt in pkeyopts:
            args += ["-pkeyopt", opt]
        _openssl(args, cert_dir)
        _openssl(["x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-set_serial", str(secrets.randbits(63)), "-days", "3", "-" + digest,
                  "-extfile", ext, "-out", name + ".crt"], cert_dir)
        os.chmod(os.path.join(cert_dir, name + ".key"), 0o600)

    issue("server", "rsa:2048", "/CN=localhost", "server.ext", "sha256")
    # Signed with SHA-384, so that channel binding sees another hash.
    issue("server-ecdsa", "ec", "/CN=localhost", "server.ext", "sha384",
          ("ec_paramgen_curve:P-384",))
    issue("client", "ec", "/CN=" + ROLES["cert"][0], "client.ext", "sha256", ("ec_paramgen_curve:P-256",))
    for name in ("server.key", "server-ecdsa.key"):
        lxcommon.chown(os.path.join(cert_dir, name), server_user)
    lxcommon.chown(cert_dir, server_user)
    os.chmod(cert_dir, 0o755)
    return {
        "ca": os.path.join(cert_dir, "ca.crt"),
        "server_cert": os.path.join(cert_dir, "server.crt"),
        "server_key": os.path.join(cert_dir, "server.key"),
        "ecdsa_cert": os.path.join(cert_dir, "server-ecdsa.crt"),
        "ecdsa_key": os.path.join(cert_dir, "server-ecdsa.key"),
        "client_cert": os.path.join(cert_dir, "client.crt"),
        "client_key": os.path.join(cert_dir, "client.key"),
    }


def _single_user(user, data_dir, database, statements):
    """Runs statements (one a line) in single-user mode."""
    text = "".join(s.replace("\n", " ") + "\n" for s in statements)
    lxcommon.run([os.path.join(PG_BIN, "postgres"), "--single", "-D", data_dir, "-F",
                  "-c", "log_min_messages=warning", database],
                 user=user, cwd=data_dir, input=text)


def _quote(text):
    return "'" + text.replace("'", "''") + "'"


def _hba(roles, ipv6):
    lines = ["local all all trust"]
    nets = ["127.0.0.1/32"] + (["::1/128"] if ipv6 else [])
    for key, (name, method, _stored, _opts) in ROLES.items():
        kind = "host"
        if method.startswith("hostssl "):
            kind, method = "hostssl", method[len("hostssl "):]
        for net in nets:
            lines.append("%s all %s %s %s" % (kind, name, net, method))
    return "\n".join(lines) + "\n"


def _conf(port, listen, socket_dir, cert, key, ca):
    return "\n".join([
        "port = %d" % port,
        "listen_addresses = %s" % _quote(",".join(listen)),
        "unix_socket_directories = %s" % _quote(socket_dir),
        "ssl = on",
        "ssl_cert_file = %s" % _quote(cert),
        "ssl_key_file = %s" % _quote(key),
        "ssl_ca_file = %s" % _quote(ca),
        "password_encryption = 'scram-sha-256'",
        "fsync = off",
        "synchronous_commit = off",
        "full_page_writes = off",
        "shared_buffers = 16MB",
        "max_connections = 60",
        "max_wal_size = 64MB",
        "log_min_messages = warning",
        "log_connections = on",
        "",
    ])


class PgInstallation:
    """The clusters in one folder; start() fills self.state."""

    def __init__(self, base_dir):
        self.base_dir = base_dir
        self.state = None

    def _start_cluster(self, user, data_dir, cert, key, ca, listen, ipv6):
        log = os.path.join(data_dir, "server.log")
        for _attempt in range(5):
            port = lxcommon.free_port(ipv6=ipv6)
            with open(os.path.join(data_dir, "lx.conf"), "w") as f:
                f.write(_conf(port, listen, data_dir, cert, key, ca))
            lxcommon.chown(os.path.join(data_dir, "lx.conf"), user)
            out = lxcommon.run([os.path.join(PG_BIN, "pg_ctl"), "-D", data_dir, "-l", log, "-w",
                                "-t", "30", "start"], user=user, cwd=data_dir, check=False)
            if "server started" in out:
                return port
            # Another process took the port meanwhile: try the next one.
            time.sleep(0.1)
        with open(log) as f:
            raise RuntimeError("PostgreSQL did not start:\n" + out + f.read()[-4000:])

    def start(self):
        user = lxcommon.service_user("postgres")
        ipv6 = lxcommon.have_ipv6_loopback()
        os.makedirs(self.base_dir, exist_ok=True)
        os.chmod(self.base_dir, 0o711)
        # The certificates are made while initdb runs.
        certs = {}
        cert_error = []

        def certificates():
            try:
                certs.update(make_certificates(os.path.join(self.base_dir, "certs"), user))
            except Exception as e:  # re-raised below
                cert_error.append(e)

        cert_thread = threading.Thread(target=certificates)
        cert_thread.start()
        try:
            self._init_data(user)
        finally:
            cert_thread.join()
        if cert_error:
            raise cert_error[0]
        main_dir = os.path.join(self.base_dir, "main")
        ecdsa_dir = os.path.join(self.base_dir, "ecdsa")
        listen = ["127.0.0.1"] + (["::1"] if ipv6 else [])
        self.state = {
            "bin": PG_BIN,
            "data_dirs": [main_dir, ecdsa_dir],
            "os_user": user.pw_name,
            "host": "127.0.0.1",
            "host6": "::1" if ipv6 else "",
            "socket_dir": main_dir,
            "ecdsa_socket_dir": ecdsa_dir,
            "superuser": SUPERUSER,
            "databases": {key: name for key, (name, _e) in DATABASES.items()},
            "roles": {key: {"name": name, "password": self.passwords.get(key, "")}
                      for key, (name, _m, _s, _o) in ROLES.items()},
            "ssl": certs,
            # "1" when the UTF-8 database has the PostGIS extension.
            "postgis": "1" if have_postgis() else "0",
        }
        try:
            self.state["port"] = self._start_cluster(user, main_dir, certs["server_cert"],
                                                     certs["server_key"], certs["ca"], listen, ipv6)
            self.state["ecdsa_port"] = self._start_cluster(user, ecdsa_dir, certs["ecdsa_cert"],
                                                           certs["ecdsa_key"], certs["ca"], listen, ipv6)
        except Exception:
            self.stop()
            raise
        return self.state

    def _init_data(self, user):
        """initdb, roles and databases in the main cluster, then its copy."""
        ipv6 = lxcommon.have_ipv6_loopback()
        passwords = {key: secrets.token_hex(12) for key, role in ROLES.items() if role[2]}
        self.passwords = passwords

        main_dir = os.path.join(self.base_dir, "main")
        os.makedirs(main_dir, mode=0o700)
        lxcommon.chown(main_dir, user)
        lxcommon.run([os.path.join(PG_BIN, "initdb"), "-D", main_dir, "-U", SUPERUSER, "-N",
                      "-E", "UTF8", "--locale=C", "--auth=trust"], user=user, cwd=main_dir)

        statements = []
        for key, (name, _method, stored, options) in ROLES.items():
            sql = "CREATE ROLE %s LOGIN %s" % (name, options)
            if stored:
                statements.append("SET password_encryption = %s" % _quote(stored))
                sql += " PASSWORD %s" % _quote(passwords[key])
            statements.append(sql)
        statements.append("RESET password_encryption")
        for _key, (name, encoding) in DATABASES.items():
            statements.append("CREATE DATABASE %s ENCODING %s TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"
                              % (name, _quote(encoding)))
        _single_user(user, main_dir, "postgres", statements)
        for key, (name, _encoding) in DATABASES.items():
            statements = ["GRANT ALL ON SCHEMA public TO PUBLIC"]
            # PostGIS in the UTF-8 database only, where it is installed: the
            # geometry tests check their values against the server's texts.
            if key == "utf8" and have_postgis():
                statements.append("CREATE EXTENSION IF NOT EXISTS postgis")
            _single_user(user, main_dir, name, statements)

        with open(os.path.join(main_dir, "pg_hba.conf"), "w") as f:
            f.write(_hba(ROLES, ipv6))
        with open(os.path.join(main_dir, "postgresql.conf"), "a") as f:
            f.write("\ninclude 'lx.conf'\n")

        ecdsa_dir = os.path.join(self.base_dir, "ecdsa")
        shutil.copytree(main_dir, ecdsa_dir, symlinks=True)
        if lxcommon.is_root():
            for root, dirs, files in os.walk(ecdsa_dir):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), user.pw_uid, user.pw_gid)
            os.chown(ecdsa_dir, user.pw_uid, user.pw_gid)
        os.chmod(ecdsa_dir, 0o700)

    def stop(self, state=None):
        state = state or self.state
        if not state:
            return
        user = lxcommon.service_user(state.get("os_user", "postgres")) if lxcommon.is_root() \
            else lxcommon.service_user("postgres")
        for data_dir in state.get("data_dirs", []):
            if os.path.exists(os.path.join(data_dir, "postmaster.pid")):
                lxcommon.run([os.path.join(state.get("bin", PG_BIN), "pg_ctl"), "-D", data_dir, "-m",
                              "immediate", "-w", "-t", "20", "stop"], user=user, cwd="/", check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["start", "stop"])
    ap.add_argument("--dir", help="folder for the clusters (start: a new temporary one by default)")
    args = ap.parse_args()
    if args.command == "start":
        base = args.dir or tempfile.mkdtemp(prefix="lxpg-")
        inst = PgInstallation(base)
        state = inst.start()
        with open(os.path.join(base, "pgcluster.json"), "w") as f:
            json.dump(state, f, indent=2)
        print(json.dumps(state, indent=2))
    else:
        path = os.path.join(args.dir or ".", "pgcluster.json")
        with open(path) as f:
            state = json.load(f)
        PgInstallation(args.dir).stop(state)
        shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
