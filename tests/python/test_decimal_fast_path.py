"""The Decimal fast path is in use exactly on the interpreters it is tested
on, and the environment variable switches it off (decimal_fast_path.py holds
the cases; tools/test.sh runs them for the other interpreters it builds
for)."""
import os
import sys

import pytest

import decimal_fast_path as fast_path

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.abspath(os.environ.get("LX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "..", "build", "src",
                                                                                  "python")))


@pytest.mark.parametrize("switch, off", fast_path.SWITCH_CASES, ids=[repr(c[0]) for c in fast_path.SWITCH_CASES])
def test_the_fast_path_is_on_where_tested_unless_switched_off(switch, off):
    want = fast_path.interpreter_may_use_it() and not off
    assert fast_path.active_in_new_process(MODULE_DIR, switch) == want


def test_this_interpreter_is_one_the_fast_path_is_tested_on():
    # The interpreter of the test run (Debian's CPython 3.11) has it.
    if sys.implementation.name != "cpython" or sys.version_info[:2] not in fast_path.TESTED_ON:
        pytest.skip("an interpreter the fast path is not for")
    import _lxpytest
    assert _lxpytest.decimals_in_place() == (os.environ.get(fast_path.SWITCH, "") == "")
