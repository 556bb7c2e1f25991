"""Date, Time, Timestamp and the three tick functions, under several time
zones; rounding of the microseconds."""
import datetime
import math
import os
import time

import pytest

import _lxpytest
import postgresql

ZONES = {
    "utc": "UTC0",
    "new_york": "EST5EDT,M3.2.0,M11.1.0",
    "berlin": "CET-1CEST,M3.5.0,M10.5.0/3",
    "sydney": "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "kolkata": "<+0530>-5:30",
    "chatham": "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
}


@pytest.fixture(params=sorted(ZONES))
def zone(request):
    saved = os.environ.get("TZ")
    os.environ["TZ"] = ZONES[request.param]
    time.tzset()
    yield request.param
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


def test_date_time_timestamp():
    assert postgresql.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert postgresql.Time(1, 2, 3.5) == datetime.time(1, 2, 3, 500000)
    assert postgresql.Timestamp(2020, 5, 17) == datetime.datetime(2020, 5, 17)
    assert postgresql.Timestamp(2020, 5, 17, 8, 9, 10.25) == datetime.datetime(2020, 5, 17, 8, 9, 10, 250000)
    tz = datetime.timezone(datetime.timedelta(hours=2))
    assert postgresql.Time(1, 2, 3, tz).tzinfo is tz
    assert postgresql.Timestamp(2020, 1, 2, 3, 4, 5.0, tz).tzinfo is tz


@pytest.mark.parametrize("second", [0.0, 3.5, 1.5e-6, 2.5e-6, 0.1234565, 59.0000005, 12.3456785, 7.9999994])
def test_microseconds_round_half_to_even(second):
    whole = math.floor(second)
    expected = round((second - whole) * 1e6)  # Python rounds half to even too
    assert expected < 1000000
    assert postgresql.Time(0, 0, second) == datetime.time(0, 0, whole, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((2020, 5, 17, 8, 9, 10.9999996), datetime.datetime(2020, 5, 17, 8, 9, 11)),
        ((2020, 5, 17, 8, 9, 59.9999996), datetime.datetime(2020, 5, 17, 8, 10, 0)),
        ((2020, 5, 17, 8, 59, 59.9999999), datetime.datetime(2020, 5, 17, 9, 0, 0)),
        ((2020, 2, 29, 23, 59, 59.9999996), datetime.datetime(2020, 3, 1)),
        ((2020, 12, 31, 23, 59, 59.9999996), datetime.datetime(2021, 1, 1)),
    ],
)
def test_rounding_carries_into_the_second_minute_hour_and_day(args, expected):
    assert postgresql.Timestamp(*args) == expected
    assert postgresql.Time(*args[3:]) == expected.time()


def test_time_rounding_past_the_last_microsecond_of_the_day_is_midnight():
    assert postgresql.Time(23, 59, 59.9999996) == datetime.time(0, 0)


@pytest.mark.parametrize("bad", [(25, 0, 0.0), (0, 60, 0.0), (0, 0, 60.0), (0, 0, -1.0)])
def test_time_out_of_range_is_refused_by_datetime(bad):
    with pytest.raises(ValueError):
        postgresql.Time(*bad)


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), 1e300])
def test_time_second_that_is_not_a_number_of_seconds(bad):
    with pytest.raises(ValueError):
        postgresql.Time(0, 0, bad)


def test_argument_errors_are_those_of_argument_parsing():
    with pytest.raises(TypeError):
        postgresql.Date(2020, 1)
    with pytest.raises(TypeError):
        postgresql.TimeFromTicks("x")


# Instants around the change-overs of 2021 in both hemispheres, and plain ones.
TICKS = [
    0, 86399, 1e9, 1612345678.25, 1615683600, 1615687199, 1615690800, 1636264799, 1636264800, 1636268399,
    1636268400, 1616893200, 1635642000, 1617454800, 1633190400, 1625000000.5, 1640995199.9999996,
]


@pytest.mark.parametrize("ticks", TICKS)
def test_from_ticks_match_local_time(zone, ticks):
    local = datetime.datetime.fromtimestamp(math.floor(ticks))
    micro = round((ticks - math.floor(ticks)) * 1e6)
    if micro == 1000000:
        local += datetime.timedelta(seconds=1)
        micro = 0
    expected = local.replace(microsecond=micro)
    assert postgresql.TimestampFromTicks(ticks) == expected
    assert postgresql.TimeFromTicks(ticks) == expected.time()
    assert postgresql.DateFromTicks(ticks) == datetime.datetime.fromtimestamp(math.floor(ticks)).date()


def test_from_ticks_rounding_carries_into_the_next_day():
    os.environ["TZ"], saved = "UTC0", os.environ.get("TZ")
    time.tzset()
    try:
        assert postgresql.TimestampFromTicks(86399.9999996) == datetime.datetime(1970, 1, 2)
        assert postgresql.TimeFromTicks(86399.9999996) == datetime.time(0, 0)
        assert postgresql.TimestampFromTicks(-0.0000004) == datetime.datetime(1970, 1, 1)
        assert postgresql.TimestampFromTicks(-1.5) == datetime.datetime(1969, 12, 31, 23, 59, 58, 500000)
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def test_years_outside_the_rules_use_offset_zero(zone):
    # 1500-06-01 12:00 UTC: no time-zone rule applies before 1602.
    ticks = (datetime.datetime(1500, 6, 1, 12) - datetime.datetime(1970, 1, 1)).total_seconds()
    assert postgresql.TimestampFromTicks(ticks) == datetime.datetime(1500, 6, 1, 12)


@pytest.mark.parametrize("ticks", [1e300, float("nan"), float("inf"), -1e20, 253402387200.0])
def test_ticks_out_of_range_raise_programming_error(ticks):
    for fn in (postgresql.DateFromTicks, postgresql.TimeFromTicks, postgresql.TimestampFromTicks):
        with pytest.raises(postgresql.ProgrammingError, match="out of range"):
            fn(ticks)


def with_zone(rule):
    os.environ["TZ"] = rule
    time.tzset()


def utc(*args):
    return int((datetime.datetime(*args) - datetime.datetime(1970, 1, 1)).total_seconds())


def local(*args):
    return utc(*args)


def test_daylight_states_around_the_change_overs():
    saved = os.environ.get("TZ")
    try:
        with_zone(ZONES["new_york"])
        # Standard-clock local values of 2021: the skipped hour after
        # 2021-03-14 02:00, the repeated one before 2021-11-07 02:00.
        assert _lxpytest.daylight_state(2021, local(2021, 1, 10, 12)) == 0
        assert _lxpytest.daylight_state(2021, local(2021, 3, 14, 2, 30)) == 3
        assert _lxpytest.daylight_state(2021, local(2021, 7, 1, 12)) == 1
        assert _lxpytest.daylight_state(2021, local(2021, 11, 7, 1, 30)) == 2
        # The repeated hour is given in standard time, the skipped one in
        # daylight time.
        assert _lxpytest.utc_to_local(utc(2021, 11, 7, 6, 30)) == local(2021, 11, 7, 1, 30)
        assert _lxpytest.utc_to_local(utc(2021, 3, 14, 7, 30)) == local(2021, 3, 14, 3, 30)
        with_zone(ZONES["sydney"])
        assert _lxpytest.daylight_state(2021, local(2021, 1, 10, 12)) == 1
        assert _lxpytest.daylight_state(2021, local(2021, 7, 1, 12)) == 0
        with_zone(ZONES["kolkata"])
        assert _lxpytest.daylight_state(2021, local(2021, 7, 1, 12)) == 0
        assert _lxpytest.utc_to_local(utc(2021, 7, 1, 12)) == local(2021, 7, 1, 17, 30)
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()
