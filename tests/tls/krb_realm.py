#!/usr/bin/env python3
"""A throw-away Kerberos realm for the login tests.

    krb_realm.py start DIR   # prints NAME=value lines for the environment
    krb_realm.py stop DIR

start makes the realm LX.TEST in DIR (a new, empty folder) with the KDC on a
free port of 127.0.0.1, the principals alice (with a ticket in DIR/ccache)
and postgres/localhost (its key in DIR/server.keytab), and starts krb5kdc.
"""
import os
import signal
import socket
import subprocess
import sys
import time

REALM = "LX.TEST"
USER = "alice"
SERVICE = "postgres/localhost"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(argv, env, input=None):
    p = subprocess.run(argv, env=env, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), p.stdout))


def start(d):
    os.makedirs(d, exist_ok=True)
    port = free_port()
    with open(os.path.join(d, "krb5.conf"), "w") as f:
        f.write("[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                " rdns = false\n udp_preference_limit = 1\n"
                "[realms]\n %s = {\n  kdc = 127.0.0.1:%d\n }\n" % (REALM, REALM, port))
    with open(os.path.join(d, "kdc.conf"), "w") as f:
        f.write("[kdcdefaults]\n kdc_listen = 127.0.0.1:%d\n kdc_tcp_listen = 127.0.0.1:%d\n"
                "[realms]\n %s = {\n  database_name = %s/principal\n  key_stash_file = %s/stash\n"
                "  acl_file = %s/kadm5.acl\n }\n[logging]\n kdc = FILE:%s/kdc.log\n"
                % (port, port, REALM, d, d, d, d))
    env = dict(os.environ, KRB5_CONFIG=os.path.join(d, "krb5.conf"),
               KRB5_KDC_PROFILE=os.path.join(d, "kdc.conf"), KRB5CCNAME="FILE:" + os.path.join(d, "ccache"),
               KRB5_KTNAME="FILE:" + os.path.join(d, "server.keytab"))
    run(["kdb5_util", "create", "-s", "-r", REALM, "-P", os.urandom(12).hex()], env)
    password = os.urandom(12).hex()
    run(["kadmin.local", "-q", "addprinc -pw %s %s" % (password, USER)], env)
    run(["kadmin.local", "-q", "addprinc -randkey %s" % SERVICE], env)
    run(["kadmin.local", "-q", "ktadd -k %s/server.keytab %s" % (d, SERVICE)], env)
    kdc = subprocess.Popen(["krb5kdc", "-n", "-P", os.path.join(d, "kdc.pid")], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    with open(os.path.join(d, "kdc.leader"), "w") as f:
        f.write(str(kdc.pid))
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            if kdc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("krb5kdc did not start")
            time.sleep(0.05)
    run(["kinit", USER], env, input=password + "\n")
    for key in ("KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME"):
        print("%s=%s" % (key, env[key]))
    print("USER=%s@%s" % (USER, REALM))


def stop(d):
    try:
        with open(os.path.join(d, "kdc.leader")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if os.path.basename(f.read().split(b"\0")[0]) != b"krb5kdc":
                return
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
