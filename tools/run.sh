#!/usr/bin/env bash
# The main job, on a fresh Debian 12 machine as root (or with sudo): installs
# what is missing, builds the postgresql module for Debian's /usr/bin/python3,
# starts a throw-away PostgreSQL 15 cluster on loopback, runs the example
# program examples/demo.py against it and stops the cluster again, also when
# a step fails or the run is interrupted. Exits with the example's status.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
lx_install_deps

py=/usr/bin/python3
# The plain build of tools/test.sh, configured the same way (the module for
# /usr/bin/python3): only the module's target is built here, and the tests
# find it built.
build=build
jobs=${LX_JOBS:-$(nproc)}

echo "== building the postgresql module ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target postgresql

echo "== starting a throw-away PostgreSQL cluster on 127.0.0.1"
work=$(mktemp -d)
# The server runs as postgres when this runs as root: it must reach its folder.
chmod 711 "$work"
support=$PWD/tests/support
stop_cluster() {
  if [ -d "$work/pg" ]; then
    echo "== stopping the cluster"
    "$py" - "$support" "$work/pg" >/dev/null 2>&1 <<'PY' || true
import json, os, sys
sys.path.insert(0, sys.argv[1])
import pgcluster
base = sys.argv[2]
try:
    with open(os.path.join(base, "pgcluster.json")) as f:
        state = json.load(f)
except (OSError, ValueError):
    # Interrupted while starting: whichever of the clusters already runs.
    state = {"data_dirs": [os.path.join(base, name) for name in ("main", "ecdsa")]}
pgcluster.PgInstallation(base).stop(state)
PY
  fi
  rm -rf "$work"
}
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# The state it prints holds the roles' passwords: kept out of the output.
"$py" "$support/pgcluster.py" start --dir "$work/pg" >/dev/null
chmod 600 "$work/pg/pgcluster.json"

# One line each: host, port, database, user, password of the SCRAM role.
mapfile -t login < <("$py" -c '
import json, sys
s = json.load(open(sys.argv[1]))
for v in (s["host"], s["port"], s["databases"]["utf8"], s["roles"]["scram"]["name"], s["roles"]["scram"]["password"]):
    print(v)
' "$work/pg/pgcluster.json")
[ "${#login[@]}" -eq 5 ] || { echo "run.sh: cannot read the cluster's state" >&2; exit 1; }

echo "== running examples/demo.py"
status=0
# Exported in a subshell rather than given to env: a command line is visible
# to every user of the machine, the environment is not.
(
  export DEMO_HOST="${login[0]}" DEMO_PORT="${login[1]}" DEMO_DATABASE="${login[2]}" DEMO_USER="${login[3]}"
  export DEMO_PASSWORD="${login[4]}" PYTHONPATH="$PWD/$build/src/python"
  exec "$py" examples/demo.py
) || status=$?
if [ "$status" -ne 0 ]; then
  echo "run.sh: the example program failed (exit status $status); see its message above" >&2
  exit "$status"
fi
echo "== the example program ran to its end"
