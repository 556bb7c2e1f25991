"""Where the Decimals of fetched numerics are written in place: on CPython
3.11, 3.12 and 3.13 with the interpreter lock, unless the environment
variable POSTGRESQL_NO_DECIMAL_FAST_PATH is set (to anything but the empty
text) when the module is imported; on every other interpreter never. Either
way the Decimals are those the decimal module reads from the numerics' text.

pytest runs this for its own interpreter (test_decimal_fast_path.py);
tools/test.sh runs it for the other interpreters it builds the module for:

    python3.13 tests/python/decimal_fast_path.py MODULE_DIR
"""
import os
import subprocess
import sys
import sysconfig

SWITCH = "POSTGRESQL_NO_DECIMAL_FAST_PATH"
TESTED_ON = {(3, 11), (3, 12), (3, 13)}

# Switch setting -> whether it switches the fast path off.
SWITCH_CASES = [(None, False), ("", False), ("1", True), ("0", True), ("yes", True)]

# Numerics (sign, weight, dscale, base-10000 digits) of the forms the fast
# path writes and of those it leaves to the text.
NUMERICS = [
    (0x0000, 0, 0, []),
    (0x4000, 0, 2, [12, 3400]),
    (0x0000, -2, 8, [1234]),
    (0x0000, 4, 0, [9999, 9999, 9999, 9999, 9999]),
    (0x0000, 20, 0, [1]),
    (0xC000, 0, 0, []),
    (0xD000, 0, 0, []),
]


def interpreter_may_use_it():
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    return sys.version_info[:2] in TESTED_ON and not free_threaded


def expected_active(switch):
    switched_off = switch is not None and switch != ""
    return interpreter_may_use_it() and not switched_off


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import postgresql, _lxpytest
numerics = eval(sys.argv[2])
for fields in numerics:
    fetched, by_text = _lxpytest.numeric_decimals(*fields)
    same = (fetched.is_nan() and by_text.is_nan()) or (
        fetched.as_tuple() == by_text.as_tuple() and str(fetched) == str(by_text) and hash(fetched) == hash(by_text))
    assert type(fetched) is type(by_text) and same, fields
print(_lxpytest.decimals_in_place())
"""


def active_in_new_process(module_dir, switch):
    """Whether a new interpreter with switch set (None: unset) writes Decimals
    in place; it also checks the Decimals of NUMERICS there."""
    env = dict(os.environ)
    env.pop(SWITCH, None)
    if switch is not None:
        env[SWITCH] = switch
    out = subprocess.run([sys.executable, "-c", CHILD, module_dir, repr(NUMERICS)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return out.strip() == "True"


def check(module_dir):
    """The failures, one line each (empty when every case holds)."""
    failures = []
    for switch, _ in SWITCH_CASES:
        want = expected_active(switch)
        got = active_in_new_process(module_dir, switch)
        if got != want:
            failures.append("%s=%r on %s: fast path %s, expected %s" % (SWITCH, switch, sys.version.split()[0],
                                                                       "on" if got else "off", "on" if want else "off"))
    return failures


if __name__ == "__main__":
    problems = check(os.path.abspath(sys.argv[1]))
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("decimal fast path: %s on %s, as expected" % ("on" if expected_active(None) else "off",
                                                        sys.version.split()[0]))
