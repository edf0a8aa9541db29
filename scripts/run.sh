#!/usr/bin/env bash
# Installs what is missing, builds the function and the local invoke tool, and lets the function
# answer a few invocations over each transport: the Runtime API, then the legacy RPC interface.
# The last line sums both runs up; the exit status is 0 when every invocation answered.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/configure.sh
scripts/install.sh
configure_build build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(usable_cpus)" --target bootstrap local_invoke

count=3
function=build/bootstrap
# The executable may sit in a folder of its own, named bootstrap as Lambda wants it.
[ -x "$function" ] ||
  function=$(find build -name bootstrap -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
runs=()
failed=0
for mode in "Runtime API" "legacy RPC interface"; do
  echo
  echo "=== $count invocations over the $mode"
  flags=(--repeat "$count")
  [ "$mode" = "legacy RPC interface" ] && flags+=(--rpc)
  out=$(mktemp)
  status=0
  build/local_invoke "${flags[@]}" "$function" | tee "$out" || status=$?
  greetings=$(grep -c '^  stdout  | Hello world!$' "$out" || true)
  nulls=$(grep -c '^  result  | null$' "$out" || true)
  rm -f "$out"
  if [ "$status" -ne 0 ] || [ "$greetings" -ne "$count" ] || [ "$nulls" -ne "$count" ]; then
    failed=1
    runs+=("$mode: FAILED ($greetings greetings, $nulls null results, exit status $status)")
  else
    runs+=("$mode: $greetings greetings, $nulls null results")
  fi
done

echo
summary=$(IFS=';'; echo "${runs[*]}" | sed 's/;/; /g')
if [ "$failed" -eq 0 ]; then
  echo "OK: the function answered every invocation over both transports ($summary)"
else
  echo "FAILED: $summary"
fi
exit "$failed"
