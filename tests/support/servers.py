#!/usr/bin/env python3
"""Starts and stops every test server: the PostgreSQL clusters of
pgcluster.py, the proxies of proxies.py and the HTTP tunnel script of
httptunnel.py.

    servers.py start --state-dir DIR [--owner-pid PID]
    servers.py stop --state-dir DIR

start writes DIR/servers.json (the state, nested) and DIR/servers.env (the
same state flattened to LX_... = value lines, see flatten()); the servers'
own files live in a temporary folder named in the state. start first stops
whatever an earlier run left in DIR. stop ends everything start began and
removes the temporary folder. With --owner-pid, a watchdog process stops
the servers (and removes DIR) once process PID has ended, should it end
without calling stop (a crash).
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lxcommon  # noqa: E402
import pgcluster  # noqa: E402
import proxies  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

STATE_FILE = "servers.json"
ENV_FILE = "servers.env"


def flatten(state, prefix="LX"):
    """{"pg": {"port": 5}} -> {"LX_PG_PORT": "5"}; lists are left out."""
    out = {}
    for key, value in state.items():
        name = "%s_%s" % (prefix, key.upper())
        if isinstance(value, dict):
            out.update(flatten(value, name))
        elif isinstance(value, (list, tuple)):
            continue
        elif isinstance(value, bool):
            out[name] = "1" if value else "0"
        else:
            out[name] = "" if value is None else str(value)
    return out


def write_state(state_dir, state):
    os.makedirs(state_dir, exist_ok=True)
    tmp = os.path.join(state_dir, STATE_FILE + ".tmp")
    with open(tmp, "w") as f:
        json.dump(state, f, indent=2)
    os.replace(tmp, os.path.join(state_dir, STATE_FILE))
    with open(os.path.join(state_dir, ENV_FILE), "w") as f:
        for key, value in sorted(flatten(state).items()):
            f.write("%s=%s\n" % (key, value))


def load_state(state_dir):
    with open(os.path.join(state_dir, STATE_FILE)) as f:
        return json.load(f)


def start(state_dir=None):
    """Starts every server; returns the state. With state_dir, the state is
    written there as well."""
    if state_dir:
        stop(state_dir)
    work = tempfile.mkdtemp(prefix="lxservers-")
    os.chmod(work, 0o711)
    state = {"work_dir": work}
    # Written at once, so that stop finds what has started should a later
    # step fail or the run be killed.
    if state_dir:
        write_state(state_dir, state)
    pg = pgcluster.PgInstallation(os.path.join(work, "pg"))
    px = proxies.Proxies(os.path.join(work, "proxies"))
    try:
        state["pg"] = pg.start()
        if state_dir:
            write_state(state_dir, state)
        px_state = px.start(connect_ports=[state["pg"]["port"], state["pg"]["ecdsa_port"]])
        state["proxy"] = {k: v for k, v in px_state.items() if k not in ("processes", "system_users")}
        state["processes"] = px_state["processes"]
        state["system_users"] = px_state["system_users"]
        state["tunnel"] = start_tunnel(os.path.join(work, "tunnel"), state["pg"], state["processes"])
        if state_dir:
            write_state(state_dir, state)
    except Exception:
        px.stop()
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)
        if state_dir:
            _remove_state(state_dir)
        raise
    return state


def start_tunnel(base_dir, pg, processes):
    """The HTTP tunnel script (httptunnel.py) behind a plain and a TLS
    listener (the server certificate of the PostgreSQL clusters), relaying
    to the two PostgreSQL ports only."""
    os.makedirs(base_dir, exist_ok=True)
    port, tls_port = lxcommon.free_port(), lxcommon.free_port()
    while tls_port == port:
        tls_port = lxcommon.free_port()
    user, password = "lxtunnel", secrets.token_hex(12)
    argv = [sys.executable, os.path.join(HERE, "httptunnel.py"), "--port", str(port), "--tls-port", str(tls_port),
            "--cert", pg["ssl"]["server_cert"], "--key", pg["ssl"]["server_key"],
            "--allow-port", str(pg["port"]), "--allow-port", str(pg["ecdsa_port"]),
            "--user", user, "--password", password]
    proc = lxcommon.spawn(argv, os.path.join(base_dir, "tunnel.out"), cwd=base_dir)
    processes.append({"name": "httptunnel", "pid": proc.pid, "program": argv[0]})
    lxcommon.wait_port("127.0.0.1", port, proc=proc)
    lxcommon.wait_port("127.0.0.1", tls_port, proc=proc)
    return {"host": "127.0.0.1", "port": port, "tls_port": tls_port, "user": user, "password": password}


def stop_state(state):
    proxies.Proxies(None).stop({"processes": state.get("processes", []),
                                "system_users": state.get("system_users", [])})
    if state.get("pg"):
        pgcluster.PgInstallation(None).stop(state["pg"])
    work = state.get("work_dir")
    if work and os.path.basename(work).startswith("lxservers-"):
        shutil.rmtree(work, ignore_errors=True)


def _remove_state(state_dir):
    for name in (STATE_FILE, ENV_FILE):
        try:
            os.remove(os.path.join(state_dir, name))
        except FileNotFoundError:
            pass


def stop(state_dir):
    try:
        state = load_state(state_dir)
    except (FileNotFoundError, ValueError):
        return
    stop_state(state)
    _remove_state(state_dir)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def watch(state_dir, owner_pid):
    """Stops the servers of state_dir once owner_pid has ended; returns when
    they were stopped by someone else."""
    while os.path.exists(os.path.join(state_dir, STATE_FILE)):
        if not _pid_alive(owner_pid):
            stop(state_dir)
            shutil.rmtree(state_dir, ignore_errors=True)
            return
        time.sleep(0.5)


def start_watchdog(state_dir, owner_pid):
    """A detached process that runs watch()."""
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "watch", "--state-dir", state_dir,
                      "--owner-pid", str(owner_pid)],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["start", "stop", "watch"])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--owner-pid", type=int, help="stop the servers when this process has ended")
    args = ap.parse_args()
    if args.command == "watch":
        watch(args.state_dir, args.owner_pid)
    elif args.command == "start":
        state = start(args.state_dir)
        if args.owner_pid:
            start_watchdog(args.state_dir, args.owner_pid)
        print("servers started; state in %s" % os.path.join(args.state_dir, STATE_FILE))
        print("PostgreSQL on port %d (ECDSA certificate: %d), SOCKS %d, SOCKS with login %d, HTTP %d"
              % (state["pg"]["port"], state["pg"]["ecdsa_port"], state["proxy"]["socks"]["port"],
                 state["proxy"]["socks_auth"]["port"], state["proxy"]["http"]["port"]))
    else:
        stop(args.state_dir)


if __name__ == "__main__":
    main()
