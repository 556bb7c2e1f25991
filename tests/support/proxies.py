#!/usr/bin/env python3
"""Real proxies for the tests, on free loopback ports, each with its
configuration in a temporary folder:

- "socks": dante (danted) without authentication: SOCKS4 and SOCKS5;
- "socks_auth": dante with SOCKS5 user name and password only, checked
  against the system's password file for a throw-away system user
  (made when we are root, removed again at stop);
- "http": tinyproxy, HTTP CONNECT with Basic authentication, to the ports
  given as connect_ports only.

Started and stopped through servers.py.
"""

import os
import secrets
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lxcommon  # noqa: E402

DANTED = "/usr/sbin/danted"
TINYPROXY = "/usr/bin/tinyproxy"


def _dante_conf(log, port, method, root):
    lines = [
        "logoutput: %s" % log,
        "internal: 127.0.0.1 port = %d" % port,
        "external: lo",
        "clientmethod: none",
        "socksmethod: %s" % method,
    ]
    if root:
        # The username method reads the shadow file, which needs root.
        lines += ["user.privileged: root", "user.unprivileged: nobody"]
    lines += [
        "client pass {\n  from: 127.0.0.0/8 to: 0/0\n  log: error\n}",
        "socks pass {\n  from: 127.0.0.0/8 to: 0/0\n  command: connect\n  protocol: tcp\n  log: error\n}",
    ]
    return "\n".join(lines) + "\n"


def _make_system_user(name, password):
    """A locked-down account (no home, no shell) for the SOCKS5 login."""
    for _attempt in range(20):
        p = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            "--no-user-group", "--gid", "nogroup", "--comment", "lx test proxy user", name],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode == 0:
            break
        # Another process holds the password file's lock.
        time.sleep(0.25)
    else:
        raise RuntimeError("useradd failed: " + p.stdout)
    lxcommon.run(["chpasswd"], input="%s:%s\n" % (name, password))


def _remove_system_user(name):
    for _attempt in range(20):
        p = subprocess.run(["userdel", name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # 6: no such user.
        if p.returncode in (0, 6):
            return
        time.sleep(0.25)


class Proxies:
    def __init__(self, base_dir):
        self.base_dir = base_dir
        self.state = {"processes": [], "system_users": []}

    def _spawn(self, name, argv, port):
        proc = lxcommon.spawn(argv, os.path.join(self.base_dir, name + ".out"), cwd=self.base_dir)
        self.state["processes"].append({"name": name, "pid": proc.pid, "program": argv[0]})
        lxcommon.wait_port("127.0.0.1", port, proc=proc)
        return proc

    def _start_dante(self, name, method):
        port = lxcommon.free_port()
        conf = os.path.join(self.base_dir, name + ".conf")
        with open(conf, "w") as f:
            f.write(_dante_conf(os.path.join(self.base_dir, name + ".log"), port, method, lxcommon.is_root()))
        self._spawn(name, [DANTED, "-f", conf, "-p", os.path.join(self.base_dir, name + ".pid"), "-N", "1"],
                    port)
        return port

    def _start_tinyproxy(self, name, user, password, connect_ports):
        port = lxcommon.free_port()
        conf = os.path.join(self.base_dir, name + ".conf")
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Timeout 60", "MaxClients 50",
                 "LogLevel Info", "Allow 127.0.0.1", "DisableViaHeader Yes",
                 "BasicAuth %s %s" % (user, password)]
        if lxcommon.is_root():
            lines += ["User nobody", "Group nogroup"]
        lines += ["ConnectPort %d" % p for p in connect_ports]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._spawn(name, [TINYPROXY, "-d", "-c", conf], port)
        return port

    def start(self, connect_ports):
        os.makedirs(self.base_dir, exist_ok=True)
        try:
            self.state["socks"] = {"host": "127.0.0.1", "port": self._start_dante("danted", "none")}

            socks_user = "lxsocks%s" % secrets.token_hex(3)
            socks_password = secrets.token_hex(12)
            auth = {"host": "127.0.0.1", "user": socks_user, "password": socks_password}
            if lxcommon.is_root():
                self.state["system_users"].append(socks_user)
                _make_system_user(socks_user, socks_password)
                auth["port"] = self._start_dante("danted-auth", "username")
            else:
                # Without root there is no account to log in with.
                auth["port"] = 0
            self.state["socks_auth"] = auth

            http_user = "lxhttp"
            http_password = secrets.token_hex(12)
            self.state["http"] = {
                "host": "127.0.0.1",
                "port": self._start_tinyproxy("tinyproxy", http_user, http_password, connect_ports),
                "user": http_user,
                "password": http_password,
            }
        except Exception:
            self.stop()
            raise
        return self.state

    def stop(self, state=None):
        state = state or self.state
        for p in reversed(state.get("processes", [])):
            lxcommon.stop_process(p["pid"], p["program"])
        for name in state.get("system_users", []):
            _remove_system_user(name)
