"""pytest fixtures for the test servers.

Load it from a conftest.py:

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    pytest_plugins = ["lx_pytest"]

Fixtures:
- lx_servers (session): the state of servers.py (a dict). Reuses the servers
  named by LX_SERVERS_STATE (the path of a servers.json) when set; otherwise
  starts them for the session and stops them at its end. The flattened
  LX_... variables are put into os.environ too, for child processes.
- pg_server (session): lx_servers["pg"].
- proxies (session): lx_servers["proxy"].
"""

import json
import os
import shutil
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402


@pytest.fixture(scope="session")
def lx_servers():
    path = os.environ.get("LX_SERVERS_STATE")
    started = None
    if path:
        with open(path) as f:
            state = json.load(f)
    else:
        state_dir = tempfile.mkdtemp(prefix="lxtest-state-")
        state = started = servers.start(state_dir)
        # Stops them should this process die without running the finalizer.
        servers.start_watchdog(state_dir, os.getpid())
    saved = dict(os.environ)
    os.environ.update(servers.flatten(state))
    try:
        yield state
    finally:
        os.environ.clear()
        os.environ.update(saved)
        if started is not None:
            servers.stop(state_dir)
            shutil.rmtree(state_dir, ignore_errors=True)


@pytest.fixture(scope="session")
def pg_server(lx_servers):
    return lx_servers["pg"]


@pytest.fixture(scope="session")
def proxies(lx_servers):
    return lx_servers["proxy"]
