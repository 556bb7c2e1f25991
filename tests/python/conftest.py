import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
# The built modules: LX_PYTHON_MODULE_DIR, else the plain build of this tree.
MODULE_DIR = os.environ.get("LX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "..", "build", "src", "python"))
sys.path.insert(0, os.path.abspath(MODULE_DIR))

pytest_plugins = ["lx_pytest"]


import pytest  # noqa: E402


@pytest.fixture(scope="session")
def pg_keys(lx_servers):
    """Keyword parameters of a connection to the UTF-8 database as the
    superuser of the test cluster."""
    pg = lx_servers["pg"]
    return {"host": pg["host"], "port": pg["port"], "user": pg["roles"]["admin"]["name"],
            "password": pg["roles"]["admin"]["password"], "database": pg["databases"]["utf8"]}


@pytest.fixture
def conn(pg_keys):
    """An open connection (autocommit on), closed after the test."""
    import postgresql
    c = postgresql.connect(**pg_keys)
    yield c
    try:
        c.close()
    except postgresql.InterfaceError:
        pass
