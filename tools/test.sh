#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root or with sudo), builds the
# project twice (plain, and with AddressSanitizer and UBSan) and runs every
# test of both builds. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
lx_install_deps

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== plain build"
run_build build
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DPG_SANITIZE=ON
echo "== thread sanitizer build (row prefetch, socket close races)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPG_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target pgprefetch_tests transport_race_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -R '^(pgprefetch_tests|transport_race_tests)\.' --timeout 600
if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  echo "== python tests"
  PYTHONPATH="$PWD/build/src/python" /usr/bin/python3 -m pytest -q tests/python
fi
echo "== all tests passed"
