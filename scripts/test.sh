#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in each configuration:
# release (build/), AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and
# ThreadSanitizer (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
jobs=$(nproc)

run_suite() {  # dir, extra cmake arguments...
  local dir=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build -DCMAKE_BUILD_TYPE=Release
# Every benchmark once, briefly, so none can rot; no figure is judged.
echo "=== benchmarks (brief)"
build/invoke_bench --benchmark_min_time=0.01 >/dev/null
build/api_loop_bench --benchmark_min_time=0.01 >/dev/null
scripts/bench.sh --quick >/dev/null
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=address,undefined
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=thread
