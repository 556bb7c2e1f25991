"""The connection_pool object and the settings of each pool."""
import pytest

import postgresql

pool = postgresql.connection_pool


def test_defaults():
    assert pool.enabled is False and pool.id == 0
    assert (pool.min_size, pool.max_size, pool.lifetime, pool.validate) == (0, 100, 0, False)
    assert repr(pool).endswith(
        "; enabled=False, size = 0, max_connections = 100, lifetime = 0, validate = False>")
    assert type(pool).__name__ == "connection_pool"


def test_settings_of_a_pool_by_id():
    five = pool[5]
    assert five.id == 5 and type(five).__name__ == "connection_pool"
    five.max_size = 10
    assert (pool[5].min_size, pool[5].max_size, pool[5].lifetime, pool[5].validate) == (0, 10, 0, False)
    assert repr(five).endswith("; size = 0, max_connections = 10, lifetime = 0>")
    assert pool.max_size == 100  # the default pool is another one
    five.min_size, five.lifetime, five.validate = 2, 3000, True
    assert (pool[5].min_size, pool[5].lifetime, pool[5].validate) == (2, 3000, True)
    assert not hasattr(five, "enabled")


def test_pool_ids_are_64_bit_and_negative_ids_pass_through():
    big = 2**40 + 7
    pool[big].max_size = 11
    assert pool[big].id == big and pool[big].max_size == 11
    assert pool[7].max_size == 100  # not the same pool as 2**40 + 7 truncated
    assert pool[-3].id == -3
    with pytest.raises(AttributeError):
        pool[1].id = 2


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("min_size", -1, postgresql.OperationalError, "Invalid pool size"),
        ("max_size", -1, postgresql.OperationalError, "Invalid value"),
        ("lifetime", -1, postgresql.OperationalError, "Invalid connection lifetime"),
        ("min_size", 2**31, postgresql.OperationalError, "Invalid pool size"),
        ("max_size", 2**70, postgresql.OperationalError, "Invalid value"),
        ("max_size", "10", postgresql.ProgrammingError, "invalid param type"),
        ("lifetime", 1.5, postgresql.ProgrammingError, "invalid param type"),
        ("min_size", True, postgresql.ProgrammingError, "invalid param type"),
        ("validate", 1, postgresql.ProgrammingError, "invalid param type"),
        ("enabled", 1, postgresql.ProgrammingError, "invalid param type"),
        ("enabled", None, postgresql.ProgrammingError, "invalid param type"),
    ],
)
def test_setting_errors_leave_the_value(attribute, value, error, message):
    target = pool if attribute == "enabled" else pool[9]
    before = getattr(target, attribute)
    with pytest.raises(error, match=message):
        setattr(target, attribute, value)
    assert getattr(target, attribute) == before


def test_operational_errors_are_the_pg_class():
    with pytest.raises(postgresql.PgOperationalError):
        pool.min_size = -5


@pytest.mark.parametrize("attribute, value", [("min_size", 0), ("max_size", 0), ("max_size", 2**31 - 1),
                                               ("lifetime", 0)])
def test_range_bounds_are_accepted(attribute, value):
    setattr(pool[12], attribute, value)
    assert getattr(pool[12], attribute) == value


def test_enabled_switches_pooling():
    try:
        pool.enabled = True
        assert pool.enabled is True and "enabled=True" in repr(pool)
    finally:
        pool.enabled = False


def test_deleting_a_setting_is_refused():
    with pytest.raises(postgresql.ProgrammingError):
        del pool[3].max_size


def test_settings_object_keeps_the_pooling_object_alive():
    import sys
    before = sys.getrefcount(pool)
    settings = [pool[20 + i] for i in range(10)]
    assert sys.getrefcount(pool) == before + 10
    del settings
    assert sys.getrefcount(pool) == before


def test_objects_made_by_hand_or_subclassed_are_safe():
    orphan = type(pool[1])()
    with pytest.raises(postgresql.InterfaceError):
        orphan.max_size
    with pytest.raises(postgresql.InterfaceError):
        orphan.max_size = 3

    class Pooling(type(pool)):
        pass

    mine = Pooling()
    assert mine.max_size == 100 and mine.enabled is False
    mine.max_size = 4
    assert mine.max_size == 4 and pool.max_size == 100
    assert mine[6].max_size == 100 and mine[6].id == 6
