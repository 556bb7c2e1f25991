"""Runs a piece of a test in a child interpreter, for what must be measured
on a process of its own: its peak resident memory (VmHWM) or its CPU time.

    result = run_child('''
        c = postgresql.connect(**KEYS)
        reset_peak()
        ... the workload ...
        report(peak_mib=peak_mib(), cpu=cpu_seconds())
    ''', keys=pg_keys)

The child imports postgresql from the same build as the tests, gets KEYS
(the keyword parameters given) and the helpers below, and hands back one
dict through report(). An exception in the child fails the call with the
child's traceback.
"""

import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.abspath(
    os.environ.get("LX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "..", "build", "src", "python")))

# The sanitizer runtime (preloaded by tools/test.sh) keeps freed memory in
# quarantine and adds its own: resident sizes say nothing then.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = '''
import json, os, resource, sys
sys.path.insert(0, %(module_dir)r)
sys.path.insert(0, %(here)r)
import postgresql
KEYS = json.loads(%(keys)r)
ARGS = json.loads(%(args)r)

def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmHWM")

def resident_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")

def reset_peak():
    # The peak starts again from what is resident now.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)
'''


def run_child(code, keys=None, args=None, timeout=300):
    prelude = PRELUDE % {"module_dir": MODULE_DIR, "here": HERE, "keys": json.dumps(keys or {}),
                         "args": json.dumps(args or {})}
    script = prelude + "\n" + textwrap.dedent(code)
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (p.returncode, p.stdout[-4000:], p.stderr[-4000:]))
    for line in reversed(p.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError("child reported nothing:\n" + p.stdout[-4000:] + p.stderr[-4000:])
