#!/usr/bin/env bash
# Runs every test: the engine's C++ tests in a release build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer; then builds the Python module for each interpreter and runs
# pytest and the examples with it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export LUMRA_DEPS_DIR="$PWD/build/_deps"

configure_and_test() {
  local dir=$1; shift
  local filter=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if [[ -n "${TARGETS:-}" ]]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $TARGETS
  else
    cmake --build "$dir" -j "$jobs"
  fi
  if [[ -n "$filter" ]]; then
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure -R "$filter"
  else
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
  fi
}

echo "== release build"
configure_and_test build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test build-asan "" -DCMAKE_BUILD_TYPE=Debug -DLUMRA_SANITIZE=address,undefined

echo "== thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TARGETS="hnsw_concurrency_test hnsw_exact_scan_test hnsw_graph_test thread_pool_test database_concurrency_test rw_lock_test database_test graph_file_test" \
  configure_and_test build-tsan 'Concurrency|ThreadPool|RwLock|TwoHandlesOnOneDirectory|AParallelBuild|BesideTheNodes' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMRA_SANITIZE=thread

# The benchmarks are built and run once on tiny data so that they keep working;
# their figures mean nothing here.
echo "== benchmarks, once on tiny data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BUILD_BENCH=ON -DLUMRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target index_bench engine_bench open_save_bench write_bench delete_bench
build-bench/bench/index_bench --n 2000 --dim 8 --queries 20 --k 5 --ef 10,40 --runs 1 \
  --search-threads 1,2 --threads 2 --clusters 4 --metric euclidean >/dev/null
build-bench/bench/engine_bench --n 2000 --dim 16 --queries 20 --search-threads 1,2 --repeat 1 >/dev/null
build-bench/bench/open_save_bench --quick >/dev/null
build-bench/bench/delete_bench --n 400 --dim 16 --clusters 10 --queries 5 --ef-construction 20 --threads 2 >/dev/null 2>&1
build-bench/bench/delete_bench --cycles 2000x16x50,300x8x90 --rounds 2 --queries 3 --ef-construction 20 --threads 2 >/dev/null 2>&1
build-bench/bench/delete_bench --scan 2000x16x90,500x8x50 --queries 3 >/dev/null 2>&1
build-bench/bench/write_bench --scale 2 --big 5000 --batch 200 --runs 1 >/dev/null
echo "benchmarks ran"

# The interpreters the module is built and tested for: LUMRA_PYTHONS (paths,
# space-separated) or else CPython 3.11 and 3.13 from PATH or pyenv.
find_python() {
  local v=$1 p
  for p in "$(command -v "python$v" 2>/dev/null || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v"; do
    if [[ -n "$p" && -x "$p" ]] && "$p" -c 'import sys' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no python$v found (set LUMRA_PYTHONS)" >&2
  return 1
}
if [[ -n "${LUMRA_PYTHONS:-}" ]]; then
  read -r -a pythons <<<"$LUMRA_PYTHONS"
else
  pythons=("$(find_python 3.11)" "$(find_python 3.13)")
fi

for py in "${pythons[@]}"; do
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== Python module on CPython $ver"
  venv="build/py-$ver"
  [[ -x "$venv/bin/python" ]] || "$py" -m venv --system-site-packages "$venv"
  # The interpreter's own numpy, pytest and hypothesis serve the venv (.ci/run installs them).
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -Cbuild-dir="$venv/build" .
  rc=0
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests || rc=$?
  if [[ $rc -eq 5 ]]; then
    echo "pytest collected no tests on CPython $ver"
  elif [[ $rc -ne 0 ]]; then
    exit "$rc"
  fi
  echo "-- bench/py_bench.py --quick"
  "$venv/bin/python" bench/py_bench.py --quick >/dev/null
  for example in examples/*.py; do
    [[ -e "$example" ]] || continue
    echo "-- $example"
    "$venv/bin/python" "$example" >/dev/null
  done
done
