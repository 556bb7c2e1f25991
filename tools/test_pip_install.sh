#!/usr/bin/env bash
# Installs the source tree with pip, offline and without build isolation, into
# a throw-away virtual environment of Debian's /usr/bin/python3 (one that sees
# the system's packages, setuptools among them), then imports postgresql from
# there, outside the source tree. tools/test.sh calls it; it runs on its own
# as well. The CMake build of the install stays in build-pip/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
venv=$tmp/venv

"$py" -m venv --system-site-packages "$venv"
PIP_NO_INDEX=1 "$venv/bin/python" -m pip install --no-build-isolation --no-index --no-deps --quiet "$src"

cd "$tmp"
"$venv/bin/python" - "$venv" <<'PY'
import importlib.metadata
import os
import sys

import postgresql

venv = os.path.realpath(sys.argv[1])
where = os.path.realpath(postgresql.__file__)
assert os.path.realpath(sys.prefix) == venv, sys.prefix
assert where.startswith(venv + os.sep), where
assert postgresql.apilevel == "2.0", postgresql.apilevel
installed = importlib.metadata.version("postgresql")
assert installed == postgresql.version, (installed, postgresql.version)
print("pip installed postgresql %s as %s" % (installed, where))
PY
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
"$venv/bin/python" "$src/tests/python/smoke_import.py" "$site"
