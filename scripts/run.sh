#!/usr/bin/env bash
# Installs what is missing, builds the release bootstrap and the local Runtime API tool, and runs
# the function end to end against it: each invocation must write its greeting and answer null.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bootstrap local_runtime_api

count=3
work=$(mktemp -d)
api_pid=""
trap '[ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Port 0: the tool takes a free port and says which on its first line.
build/local_runtime_api 0 "$count" '{"hello":"world"}' >"$work/api" 2>&1 &
api_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/api")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the local Runtime API did not start:"
  cat "$work/api"
  exit 1
fi
echo "local Runtime API listening on 127.0.0.1:$port, serving $count invocations"

status=0
env -u _LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API="127.0.0.1:$port" \
  timeout 60 build/bootstrap >"$work/out" 2>"$work/err" || status=$?
api_status=0
wait "$api_pid" || api_status=$?
api_pid=""

echo "--- function standard output"
cat "$work/out"
echo "--- function log (standard error)"
cat "$work/err"
echo "--- local Runtime API"
cat "$work/api"
echo "---"

greetings=$(grep -c '^Hello world!$' "$work/out" || true)
nulls=$(grep -c ': response null$' "$work/api" || true)
# Once the tool has answered the last invocation it leaves, so the function's next poll fails
# and it exits with status 1: that is how a local run ends.
if [ "$greetings" -eq "$count" ] && [ "$nulls" -eq "$count" ] && [ "$status" -eq 1 ] &&
  [ "$api_status" -eq 0 ]; then
  echo "OK: $count invocations, $greetings greetings, $nulls null results;" \
    "the function then exited with status 1 as the local Runtime API had gone (expected)"
  exit 0
fi
echo "FAILED: $greetings greetings and $nulls null results of $count;" \
  "function exit status $status (expected 1), local Runtime API exit status $api_status"
exit 1
