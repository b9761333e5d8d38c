#!/usr/bin/env bash
# Runs every test: the engine's C++ tests in a release build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer.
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
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TARGETS="hnsw_concurrency_test thread_pool_test" \
  configure_and_test build-tsan 'Concurrency|ThreadPool' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMRA_SANITIZE=thread
