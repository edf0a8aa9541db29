#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark that has a floor, printing one
# table: product, floor, product / floor, and the target where there is one.
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --quick    every case once, briefly (figures meaningless)
# Other arguments go to function_bench (--runs, --rounds, --cycles, --seconds, --only).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-3}" --target bootstrap floor_function function_bench api_loop_bench >/dev/null

# The shipped image may or may not be stripped yet; a stripped copy shows what stripping saves.
strip -o build/bootstrap.stripped build/bootstrap

min_time=0.5
repetitions=5
for a in "$@"; do
  if [ "$a" = --quick ]; then min_time=0.01; repetitions=1; fi
done

build/function_bench --bootstrap=build/bootstrap --floor=build/floor_function \
  --stripped=build/bootstrap.stripped "$@"

# The client path in-process, against a bare socket loop, in interleaved repetitions.
build/api_loop_bench --benchmark_filter='ProjectClientCycle|RawSocketCycle' \
  --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json 2>/dev/null |
  jq -r '
    def med(n): [.benchmarks[] | select(.run_name | startswith(n))
                 | select(.aggregate_name == "median" or .aggregate_name == null)][0];
    (med("BM_ProjectClientCycle")) as $p | (med("BM_RawSocketCycle")) as $f |
    def row(name; unit; p; f; target):
      [name, unit, p, f, (if f > 0 then p / f else null end), target];
    row("api cycle in-process: cpu"; "ns"; $p.cpu_time; $f.cpu_time; "<= 1.1x"),
    row("api cycle in-process: heap allocations"; "allocs"; $p.allocs; $f.allocs; "0 once warm")
    | "\(.[0])\t\(.[1])\t\(.[2])\t\(.[3])\t\(.[4] // "n/a")\t\(.[5])"' |
  while IFS=$'\t' read -r name unit p f ratio target; do
    [ "$ratio" = n/a ] || ratio=$(printf '%.3f' "$ratio")
    printf '%-40s %-10s %12.1f %12.1f %8s  %s\n' "$name" "$unit" "$p" "$f" "$ratio" "$target"
  done
