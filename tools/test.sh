#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root or with sudo), then makes three
# builds and runs their tests: the plain build (every C++ test, then the
# Python tests of the postgresql module under Debian's /usr/bin/python3), the
# sanitizer build with AddressSanitizer and UBSan (the same C++ and Python
# tests, the Python ones with the sanitizer runtime preloaded) and the
# ThreadSanitizer build (the row-prefetch and socket-close race tests). Where a CPython 3.12
# or 3.13 with its headers is installed (LX_PYTHON312, LX_PYTHON313, or
# python3.12 and python3.13 on the machine), the module is built for it too,
# its import and its Decimal fast path checked. Exits non-zero on the first
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
lx_install_deps

# Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL when set (a machine shared with other builds), else every CPU.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The compiler cache keeps object files between runs (in the user's cache
# folder), also between clones in other folders: paths below the tree are
# hashed relative to it.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== plain build"
run_build build
echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPG_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
# Allocation stacks are taken with the frame-pointer unwinder (our sources are
# built with frame pointers): the slow unwinder made the allocation-heavy
# tests about fifteen times slower. The NTLM tests keep the slow one: the
# mechanism's own leaks are suppressed by its library's name, which only a
# full stack through OpenSSL (built without frame pointers) reaches.
ntlm='Ntlm'
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -E "$ntlm"
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -R "$ntlm"
echo "== thread sanitizer build (row prefetch, socket close races)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPG_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target pgprefetch_tests transport_race_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -R '^(pgprefetch_tests|transport_race_tests)\.' --timeout 600
echo "== python tests (plain build)"
# One set of test servers for both Python runs, started without the
# sanitizer runtime.
py_state=$(mktemp -d)
trap '/usr/bin/python3 tests/support/servers.py stop --state-dir "$py_state" >/dev/null 2>&1 || true; rm -rf "$py_state"' EXIT
/usr/bin/python3 tests/support/servers.py start --state-dir "$py_state" --owner-pid $$ >/dev/null
export LX_SERVERS_STATE="$py_state/servers.json"
run_pytest() {
  local dir=$1; shift
  env "$@" LX_PYTHON_MODULE_DIR="$PWD/$dir/src/python" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
}
/usr/bin/python3 tests/python/smoke_import.py "$PWD/build/src/python"
run_pytest build
echo "== python tests (sanitizer build)"
# The interpreter itself is not instrumented: the runtime comes first, with
# libstdc++ so that it finds the C++ throw it wraps; leaks of the
# interpreter's own allocations are not reported.
run_pytest build-asan \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:fast_unwind_on_malloc=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The other interpreters the module is built for where they are installed
# with their headers (LX_PYTHON312 and LX_PYTHON313, else python3.12 and
# python3.13 on the machine or under pyenv): the module imports, and the
# Decimal fast path is on or off there as decimal_fast_path.py expects.
for minor in 12 13; do
  var=LX_PYTHON3$minor
  py=${!var:-}
  if [ -z "$py" ]; then
    for candidate in /usr/bin/python3.$minor /usr/local/bin/python3.$minor \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.$minor*/bin/python3.$minor; do
      [ -x "$candidate" ] && { py=$candidate; break; }
    done
  fi
  if [ -n "$py" ] && "$py" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    echo "== python 3.$minor build ($py)"
    cmake -S . -B build-py3$minor -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE="$py" >/dev/null
    cmake --build build-py3$minor -j "$jobs" --target postgresql _lxpytest
    "$py" tests/python/smoke_import.py "$PWD/build-py3$minor/src/python"
    "$py" tests/python/decimal_fast_path.py "$PWD/build-py3$minor/src/python"
  else
    echo "== python 3.$minor: no interpreter with headers here; the module is not built for it"
  fi
done
# The source tree installed with pip into a throw-away virtual environment and
# imported from there.
echo "== pip install into a virtual environment"
bash tools/test_pip_install.sh
echo "== all tests passed"
