"""The module object: constants, attributes, the exception hierarchy, a
second initialisation in one process and the freeing of module state."""
import os
import subprocess
import sys
import textwrap

import pytest

import postgresql


def test_dbapi_constants():
    assert postgresql.apilevel == "2.0"
    assert postgresql.threadsafety == 2
    assert postgresql.paramstyle == "named"
    assert postgresql.version == "1.0.1"
    assert type(postgresql.threadsafety) is int


def test_module_documentation_names_product_version_and_home_page():
    doc = postgresql.__doc__
    assert doc.startswith("Orvane Quillmere\r\n\r\nQuillmere is a connectivity solution for accessing")
    assert "Version: 1.0.1" in doc
    assert doc.rstrip().endswith("python/postgresql")
    assert postgresql.Date.__doc__.startswith("Creates an object that holds a date value.")
    assert "CONNECTION PARAMETERS" in postgresql.connect.__doc__


@pytest.mark.parametrize(
    "name, base",
    [
        ("Warning", Exception),
        ("Error", Exception),
        ("InterfaceError", "Error"),
        ("DatabaseError", "Error"),
        ("DataError", "DatabaseError"),
        ("OperationalError", "DatabaseError"),
        ("IntegrityError", "DatabaseError"),
        ("InternalError", "DatabaseError"),
        ("ProgrammingError", "DatabaseError"),
        ("NotSupportedError", "DatabaseError"),
        ("PgOperationalError", "OperationalError"),
    ],
)
def test_exception_hierarchy(name, base):
    cls = getattr(postgresql, name)
    base = getattr(postgresql, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "postgresql" and cls.__name__ == name
    # Each documentation text ends by naming the base class;
    # PgOperationalError has the text of OperationalError.
    if name == "PgOperationalError":
        assert cls.__doc__ == postgresql.OperationalError.__doc__
    else:
        assert cls.__doc__.rstrip(".").endswith(base.__name__ if base is not Exception else "Exception class")


def test_connect_to_a_closed_port_raises_operational_error():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(postgresql.OperationalError):
        postgresql.connect("Server=127.0.0.1;Port=%d;Connection Timeout=5" % port)


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(postgresql.__file__)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_second_initialisation_shares_the_types_and_registers_nothing_twice(tmp_path):
    # The same library under a second path: the interpreter runs the
    # initialisation again, in the same loaded image.
    link = tmp_path / os.path.basename(postgresql.__file__)
    link.symlink_to(postgresql.__file__)
    out = run_python(f"""
        import gc, importlib.util, sys
        import postgresql as first
        found = importlib.util.spec_from_file_location("postgresql", {str(link)!r})
        second = importlib.util.module_from_spec(found)
        assert second is not first
        # A single-phase module replaces the first one in sys.modules.
        sys.modules["postgresql"] = first
        names = [n for n in dir(first) if not n.startswith("__")]
        assert names == [n for n in dir(second) if not n.startswith("__")]
        assert second.Error is first.Error and second.PgOperationalError is first.PgOperationalError
        assert second.binary is first.binary
        assert second.connection_pool is not first.connection_pool
        assert dict(second.STRING.values) == dict(first.STRING.values)
        # The module's free function (which the interpreter calls when a
        # module object goes; single-phase modules live to the interpreter's
        # end) frees the state of its own module only, once.
        import ctypes
        ctypes.pythonapi.PyModule_GetDef.restype = ctypes.c_void_p
        ctypes.pythonapi.PyModule_GetDef.argtypes = [ctypes.py_object]
        definition = ctypes.pythonapi.PyModule_GetDef(second)
        assert definition == ctypes.pythonapi.PyModule_GetDef(first)
        m_free_offset = 40 + 7 * ctypes.sizeof(ctypes.c_void_p)
        m_free = ctypes.cast(definition + m_free_offset, ctypes.POINTER(ctypes.c_void_p)).contents.value
        free = ctypes.PYFUNCTYPE(None, ctypes.py_object)(m_free)
        pool = second.connection_pool
        before = sys.getrefcount(pool)
        free(second)
        assert sys.getrefcount(pool) == before - 1
        free(second)
        assert sys.getrefcount(pool) == before - 1
        # The first module still works.
        assert first.Binary(b"x") == b"x" and first.Time(1, 2, 3).second == 3
        print("ok")
    """)
    assert out.strip() == "ok"


def test_interpreter_exit_after_dropping_the_module_is_clean():
    out = run_python("""
        import gc, sys
        import postgresql
        pool = postgresql.connection_pool[3]
        pool.max_size = 7
        del sys.modules["postgresql"], postgresql
        gc.collect()
        print(pool.max_size)
    """)
    assert out.strip() == "7"
