#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark that has a floor, printing one
# table: product, floor, product / floor, the target where there is one and its verdict (met or
# MISSED), then a line naming the rows that missed. Each case says on standard error as it starts.
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --quick    every case once, briefly (figures meaningless)
# Other arguments go to build/function_bench (--runs, --rounds, --cycles, --seconds, --only).
# Then build/workers_bench: many invocations at once over the Runtime API (its own table).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/configure.sh
echo "bench.sh: building the release configuration (build/)" >&2
configure_build build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-3}" --target bootstrap floor_function slow_function function_bench \
  api_loop_bench workers_bench events_bench >/dev/null

# The shipped image may or may not be stripped yet; a stripped copy shows what stripping saves.
strip -o build/bootstrap.stripped build/bootstrap

# Event types: parse and decode against the parse alone, in interleaved repetitions.
events_args=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true)
case " $* " in *" --quick "*) events_args=(--benchmark_min_time=0.001) ;; esac
build/events_bench "${events_args[@]}"

build/function_bench --bootstrap=build/bootstrap --floor=build/floor_function \
  --stripped=build/bootstrap.stripped --api-loop=build/api_loop_bench --slow=build/slow_function "$@"

quick=()
for arg in "$@"; do [[ "$arg" == --quick ]] && quick=(--quick); done
echo
build/workers_bench --bootstrap=build/bootstrap --floor=build/floor_function \
  --slow=build/slow_function "${quick[@]}"
