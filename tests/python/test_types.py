"""The binary and dbtype objects, the sequence reader."""
import array
import inspect

import pytest

import _lxpytest
import postgresql


@pytest.mark.parametrize(
    "value, data",
    [
        ("abc", b"abc"),
        ("a\x00b\x00c", b"a\x00b\x00c"),  # the whole text, NUL characters included
        ("zürich €", "zürich €".encode()),
        (b"\x00\x01", b"\x00\x01"),
        (bytearray(b"xy"), b"xy"),
        (memoryview(b"hello")[1:4], b"ell"),
        (array.array("h", [1, 2]), array.array("h", [1, 2]).tobytes()),
        ("", b""),
    ],
)
def test_binary_holds_the_bytes_of_its_value(value, data):
    b = postgresql.Binary(value)
    assert type(b) is postgresql.binary
    assert b.value == data and bytes(b) == data
    assert b == data and not (b != data)
    assert b == postgresql.binary(data)


def test_binary_compares_with_text_bytes_and_binary_only():
    b = postgresql.Binary("abc")
    assert b == "abc" and b == b"abc" and b != "abd" and b != b"ab"
    assert b.__eq__(1) is NotImplemented and not (b == 1)
    with pytest.raises(TypeError):
        b < b"abd"


def test_binary_argument_errors():
    with pytest.raises(postgresql.ProgrammingError, match="incorrect number of arguments"):
        postgresql.binary()
    with pytest.raises(postgresql.ProgrammingError, match="incorrect number of arguments"):
        postgresql.Binary(b"a", b"b")
    with pytest.raises(BufferError, match="incorrect argument type"):
        postgresql.Binary(5)
    # A view that is not contiguous: the buffer request's error stands.
    with pytest.raises(BufferError):
        postgresql.Binary(memoryview(b"abcdef")[::2])
    assert postgresql.binary(value=b"k").value == b"k"


def test_binary_value_attribute():
    b = postgresql.Binary(b"one")
    b.value = "two"
    assert b.value == b"two"
    with pytest.raises(BufferError):
        b.value = 3.5
    assert b.value is None and bytes(b) == b"" and repr(b).endswith("value=b''>") and str(b) == "b''"
    with pytest.raises(postgresql.ProgrammingError):
        del b.value


def test_binary_repr_and_str():
    b = postgresql.Binary(b"ab")
    assert repr(b).startswith("<postgresql.binary object at ") and repr(b).endswith("value=b'ab'>")
    assert str(b) == "b'ab'"


def test_binary_buffer_is_read_only_and_keeps_its_data():
    b = postgresql.Binary(b"\x00\x01\x02")
    view = memoryview(b)
    assert view.readonly and view.tobytes() == b"\x00\x01\x02"
    assert view.format == "B" and view.itemsize == 1 and view.ndim == 1 and view.shape == (3,)
    with pytest.raises(TypeError):
        view[0] = 9
    # The view keeps its data when the value changes.
    b.value = b"other"
    assert view.tobytes() == b"\x00\x01\x02"
    view.release()
    assert memoryview(postgresql.Binary("")).tobytes() == b""


@pytest.mark.parametrize(
    "flags, expected",
    [
        ("PyBUF_SIMPLE", (1, 3, None, 1, (-1,), (-1,))),
        ("PyBUF_FORMAT", (1, 3, "B", 1, (-1,), (-1,))),
        ("PyBUF_ND", (1, 3, None, 1, (3,), (-1,))),
        ("PyBUF_STRIDES", (1, 3, None, 1, (3,), (1,))),
        ("PyBUF_FULL_RO", (1, 3, "B", 1, (3,), (1,))),
    ],
)
def test_binary_buffer_follows_the_request_flags(flags, expected):
    assert _lxpytest.get_buffer(postgresql.Binary(b"abc"), getattr(_lxpytest, flags)) == expected


@pytest.mark.parametrize("flags", ["PyBUF_WRITABLE", "PyBUF_FULL"])
def test_writable_buffer_request_is_refused(flags):
    with pytest.raises(BufferError):
        _lxpytest.get_buffer(postgresql.Binary(b"abc"), getattr(_lxpytest, flags))
    with pytest.raises(TypeError):
        __import__("io").BytesIO(b"xyz").readinto(postgresql.Binary(b"abc"))


DBTYPES = {
    # Text is a string type, and stays in BINARY too.
    "STRING": {507: "Character", 508: "Character Varying", 517: "Text"},
    "BINARY": {506: "Bytea", 517: "Text"},
    "NUMBER": {516: "Serial", 502: "BigSerial", 515: "Smallint", 511: "Integer", 501: "BigInt", 514: "Real",
               510: "Double Precision", 512: "Money", 513: "Numeric"},
    "DATETIME": {509: "Date", 518: "Time", 520: "TimeStamp", 519: "Time With Time Zone",
                 521: "TimeStamp With Time Zone"},
    "ROWID": {523: "UUID"},
}


@pytest.mark.parametrize("name", sorted(DBTYPES))
def test_dbtype_groups(name):
    t = getattr(postgresql, name)
    assert type(t).__name__ == "dbtype" and type(t).__module__ == "postgresql" and t.name == name
    assert t.values == DBTYPES[name] and len(t) == len(DBTYPES[name])
    assert list(t) == list(DBTYPES[name].items())
    for code, type_name in DBTYPES[name].items():
        assert code in t and type_name in t
        assert t == code and code == t and not (t != code)
    others = [c for n, g in DBTYPES.items() if n != name for c in g if c not in DBTYPES[name]]
    for code in others:
        assert code not in t and t != code
    assert str(t) == str(DBTYPES[name])


def test_dbtype_edge_cases():
    assert 513 in postgresql.NUMBER and postgresql.NUMBER == 513 and 513 not in postgresql.STRING
    assert "character varying" not in postgresql.STRING  # names compare exactly
    with pytest.raises(postgresql.NotSupportedError, match="incorrect argument type"):
        1.5 in postgresql.STRING
    with pytest.raises(IndexError, match="index out of range"):
        postgresql.ROWID[1]
    assert postgresql.STRING.__eq__("Character") is NotImplemented
    assert len({postgresql.STRING, postgresql.NUMBER}) == 2  # hashable


def generated():
    yield 1
    yield 2


def failing():
    yield 1
    raise KeyError("from the iterator")


@pytest.mark.parametrize(
    "value, expected",
    [
        ((1, "a"), [("", 1), ("", "a")]),
        ([None, 2.5], [("", None), ("", 2.5)]),
        ({"x": 1, "y": 2}, [("x", 1), ("y", 2)]),
        (array.array("i", [4, 5]), [("", 4), ("", 5)]),
        (generated(), [("", 1), ("", 2)]),
        (iter([7]), [("", 7)]),
        (42, [("", 42)]),
        (None, [("", None)]),
        ("text", [("", "text")]),
    ],
)
def test_sequence_reader(value, expected):
    assert _lxpytest.read_sequence(value) == expected


def test_sequence_reader_raises_what_the_iterator_raises():
    gen = failing()
    with pytest.raises(KeyError, match="from the iterator"):
        _lxpytest.read_sequence(gen)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED


@pytest.fixture
def typecast():
    _lxpytest.set_dbtype_class(type(postgresql.STRING))
    _lxpytest.use_module_errors(postgresql)
    return _lxpytest.add_type_cast


@pytest.mark.parametrize(
    "args, rules",
    [
        ((508, int), [("code", 508, 3, -1)]),
        ((508, 20), [("code", 508, 1, 20)]),
        (("col", str), [("name", "col", 1, -1)]),
        (({"col": int},), [("name", "col", 3, -1)]),
        (({"a": int, "b": 12},), [("name", "a", 3, -1), ("name", "b", 1, 12)]),
        (((508, "c"), int), [("code", 508, 3, -1), ("name", "c", 3, -1)]),
        (([507], 4), [("code", 507, 1, 4)]),
        ((postgresql.ROWID, str), [("code", 523, 1, -1)]),
    ],
)
def test_addtypecast_rules(typecast, args, rules):
    assert typecast(*args) == rules


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "incorrect number of arguments"),
        ((1, 2, 3), "incorrect number of arguments"),
        ((508,), "invalid python type"),
        (("col", float), "invalid python type"),
        ((508, 2**40), "invalid python type"),
        ((1.5, int), "incorrect argument type"),
        (({"col": float},), "invalid python type"),
        ((4242, int), "invalid database type"),
        ((-1, int), "invalid database type"),
        (([508, 1.5], int), "incorrect argument type"),
    ],
)
def test_addtypecast_errors(typecast, args, message):
    with pytest.raises(postgresql.ProgrammingError, match=message):
        typecast(*args)


def test_addtypecast_library_error_is_operational(typecast):
    with pytest.raises(postgresql.OperationalError, match="cannot be added") as caught:
        typecast(510, 666)
    assert caught.value.error_code == "5"


def test_description_is_a_sequence_of_seven():
    d = _lxpytest.make_description("title", 508, 40, 41, None, None, True)
    assert len(d) == 7
    assert tuple(d) == ("title", 508, 40, 41, None, None, True)
    assert (d.name, d.type_code, d.display_size, d.internal_size, d.precision, d.scale, d.null_ok) == \
        ("title", 508, 40, 41, None, None, True)
    with pytest.raises(IndexError, match="index out of range"):
        d[7]
    with pytest.raises(AttributeError):
        d.name = "other"
    assert d[1] == postgresql.STRING


@pytest.mark.parametrize(
    "args, shown",
    [
        (("title", 508, 40, 41, None, None, True),
         'name="title", type_code=508 (CHARACTER VARYING), display_size=40, internal_size=41, precision=None, '
         'scale=None, null_ok=True>'),
        (("amount", 513, None, 8, 10, 2, False),
         'name="amount", type_code=513 (NUMERIC), display_size=None, internal_size=8, precision=10, scale=2, '
         'null_ok=False>'),
        (("x", 4242, None, None, None, None, None),
         'name="x", type_code=4242, display_size=None, internal_size=0, precision=None, scale=None, null_ok=False>'),
        (("zürich", 0, None, 4, None, None, 1),
         'name="zürich", type_code=0, display_size=None, internal_size=4, precision=None, scale=None, null_ok=True>'),
    ],
)
def test_description_repr(args, shown):
    text = repr(_lxpytest.make_description(*args))
    assert text.startswith("<description object at ") and text.endswith(shown)


def test_description_from_the_type_has_no_values():
    d = type(_lxpytest.make_description("a", 1, None, None, None, None, None))()
    assert tuple(d) == ("", 0, None, None, None, None, None)


def test_subclassed_types_behave():
    class MyBinary(postgresql.binary):
        pass

    b = MyBinary(b"sub")
    assert b == b"sub" and bytes(b) == b"sub" and repr(b).startswith("<")

    empty = type(postgresql.STRING)()
    assert len(empty) == 0 and 508 not in empty and list(empty) == [] and empty != 508


@pytest.mark.parametrize(
    "args, expected",
    [
        (("tuple", 0, 2, [1, "b"]), (1, "b")),
        (("list", 0, 0, []), [None]),
        (("list", 0, 1, [5]), [None, 5]),  # a list grows by appending
        (("tuple", 2, 2, [(0, 0, 1), (0, 1, 2), (1, 1, "x")]), ((1, 2), (None, "x"))),
        (("list", 3, 1, [(0, 2, 9)]), [(None, None, 9)]),
        (("tuple", -1, -5, [7]), (7,)),
    ],
)
def test_sequence_builder(args, expected):
    assert _lxpytest.build_result(*args) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (("dict", 0, 1, []), "unsupported seqence type"),
        (("tuple", 0, 1, [1, 2]), "cannot add an item to the tuple"),
        (("tuple", 2, 1, [(3, 0, 1)]), "cannot add an item to the tuple"),
    ],
)
def test_sequence_builder_errors(args, message):
    with pytest.raises(RuntimeError, match=message):
        _lxpytest.build_result(*args)
