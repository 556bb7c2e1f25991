"""Helpers shared by the test servers: free ports, running commands as the
service user, starting and stopping background processes we own."""

import errno
import os
import pwd
import signal
import socket
import subprocess
import time


def is_root():
    return os.geteuid() == 0


def have_ipv6_loopback():
    """True when ::1 can be bound on this machine."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    except OSError:
        return False
    try:
        s.bind(("::1", 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port(ipv6=False):
    """A TCP port that is free on 127.0.0.1 (and on ::1 when ipv6)."""
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if not ipv6:
            return port
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s6.bind(("::1", port))
            return port
        except OSError:
            continue
        finally:
            s6.close()
    raise RuntimeError("no free port found")


def wait_port(host, port, timeout=10.0, proc=None):
    """Waits until host:port accepts connections; raises on time-out or when
    proc ends meanwhile."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + timeout
    while True:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended with code %s before listening on %s:%d"
                               % (proc.returncode, host, port))
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError("nothing listens on %s:%d" % (host, port))
            time.sleep(0.05)
        finally:
            s.close()


def service_user(name):
    """The account a server runs as: name when we are root, else ourselves."""
    if is_root():
        return pwd.getpwnam(name)
    return pwd.getpwuid(os.geteuid())


def as_user_command(user, argv):
    """argv run as user (a pwd entry) when that is not ourselves."""
    if user.pw_uid == os.geteuid():
        return list(argv)
    return ["runuser", "-u", user.pw_name, "--"] + list(argv)


def run(argv, user=None, cwd=None, input=None, env=None, check=True):
    """Runs a command to its end and returns its output; raises with the
    output on failure."""
    if user is not None:
        argv = as_user_command(user, argv)
    p = subprocess.run(argv, cwd=cwd, input=input, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (p.returncode, " ".join(argv), p.stdout))
    return p.stdout


def chown(path, user):
    if is_root():
        os.chown(path, user.pw_uid, user.pw_gid)


def spawn(argv, log_path, cwd=None):
    """Starts a background process in its own process group; its output goes
    to log_path. Returns the Popen object."""
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
    finally:
        log.close()


def _alive(pid):
    """True while pid runs (a zombie that nobody reaps counts as ended)."""
    try:
        os.kill(pid, 0)
    except OSError as e:
        if e.errno != errno.EPERM:
            return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return True


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def stop_process(pid, program, timeout=5.0):
    """Ends the process group that spawn started (pid is its leader), after
    checking that pid still runs program."""
    if not pid or not _alive(pid):
        return
    if os.path.basename(_cmdline(pid)) != os.path.basename(program):
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pid, sig)
        except OSError:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                # Reaps it when it is our own child.
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            if not _alive(pid):
                return
            time.sleep(0.05)
