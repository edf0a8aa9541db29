#!/usr/bin/env bash
# Installs what is missing, builds the release bootstrap and runs it end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bootstrap
# No transport configured yet: the function reports that and exits with status 1.
status=0
env -u _LAMBDA_SERVER_PORT -u AWS_LAMBDA_RUNTIME_API build/bootstrap || status=$?
echo "bootstrap exited with status $status"
