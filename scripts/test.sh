#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in each configuration:
# release (build/), AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and
# ThreadSanitizer (build-tsan/). After the release suite, the consumer project in
# examples/consumer is built on the runtime both ways a user would: as a subdirectory of the
# source tree and through find_package from an installed prefix, and each zip is checked.
# The functions are also cross-built for arm64 (build-arm64/) and run under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh --arm64
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_suite() {  # dir, extra cmake arguments...
  local dir=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The zip a function's target leaves: one entry, bootstrap, mode 0755, a static, stripped
# executable for the machine (as `file` names it: x86-64, ARM aarch64).
check_zip() {  # zip file [machine]
  local zip=$1 machine=${2:-x86-64} listing unpacked="$work/unpacked" kind
  [ -f "$zip" ] || fail "$zip was not built"
  listing=$(cmake -E tar tvf "$zip")
  [ "$(printf '%s\n' "$listing" | wc -l)" -eq 1 ] || fail "$zip holds more than bootstrap: $listing"
  [ "$(printf '%s\n' "$listing" | awk '{print $1, $NF}')" = "-rwxr-xr-x bootstrap" ] ||
    fail "$zip does not hold bootstrap with mode 0755: $listing"
  rm -rf "$unpacked" && mkdir "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  kind=$(file -b "$unpacked/bootstrap")
  grep -q 'statically linked' <<<"$kind" || fail "bootstrap in $zip is not static: $kind"
  grep -q ', stripped' <<<"$kind" || fail "bootstrap in $zip is not stripped: $kind"
  grep -q "^ELF 64-bit LSB executable, $machine," <<<"$kind" ||
    fail "bootstrap in $zip is not for $machine: $kind"
  echo "ok: $zip: $listing; $machine"
}

consumer_builds() {
  echo "=== consumer: add_subdirectory of the source tree"
  # Neither the test nor the benchmark package may be needed by a consumer.
  cmake -S examples/consumer -B "$work/sub" -G Ninja -DFUNCTION_SERVICE_SOURCE_DIR="$PWD" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    --no-warn-unused-cli >/dev/null
  cmake --build "$work/sub" -j "$jobs"
  check_zip "$work/sub/echo/echo.zip"
  [ ! -e "$work/sub/bootstrap" ] || fail "the runtime left bootstrap in the consumer's build root"
  if ninja -C "$work/sub" -t targets all |
    grep -Eq '^[^ ]*(_test|_bench|local_invoke|rpc_client|function/bootstrap): '; then
    fail "the runtime defined more than its library in the consumer's build"
  fi

  echo "=== consumer: find_package from an installed prefix"
  cmake --install build --prefix "$work/prefix" >/dev/null
  [ -z "$(find "$work/prefix/include" -mindepth 2 -type d)" ] ||
    fail "headers beyond include/function_service/ were installed"
  cmake -S examples/consumer -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    >/dev/null
  cmake --build "$work/installed" -j "$jobs"
  check_zip "$work/installed/echo/echo.zip"
  printf '{"message":"installed"}' |
    "$work/prefix/bin/local_invoke" -e - "$work/installed/echo/echo/bootstrap" |
    grep -q '^  result  | "installed"$' || fail "the installed local_invoke did not run echo"
  echo "ok: the installed local_invoke runs the consumer's function"
}

# ---- arm64: the functions cross-built once (release), run under qemu by the x86_64 tool -------
# Runs an aarch64 function a few times over each transport; every invocation must give
# `result`, and write `stdout` when one is given.
emulated_runs() {  # function, result line, stdout line or "", local_invoke arguments...
  local function=$1 result=$2 stdout=$3 flags out count=3; shift 3
  for flags in "" --rpc; do
    # Emulated, the function starts and answers more slowly: generous time-outs.
    out=$(build/local_invoke $flags --wrapper qemu-aarch64-static --start-timeout 60 --timeout 30 \
      -n "$count" "$@" "$function") || fail "$function under qemu ${flags:-(Runtime API)}: $out"
    [ "$(grep -cxF "  result  | $result" <<<"$out")" -eq "$count" ] ||
      fail "$function under qemu ${flags:-(Runtime API)} did not answer $result $count times: $out"
    [ -z "$stdout" ] || [ "$(grep -cxF "  stdout  | $stdout" <<<"$out")" -eq "$count" ] ||
      fail "$function under qemu ${flags:-(Runtime API)} did not write $stdout $count times: $out"
    echo "ok: $function under qemu ${flags:-(Runtime API)}: $(tail -n 1 <<<"$out")"
  done
}

arm64_checks() {
  echo "=== build-arm64"
  cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake >/dev/null
  cmake --build build-arm64 -j "$jobs"
  check_zip "$PWD/build-arm64/function.zip" "ARM aarch64"
  check_zip "$PWD/build-arm64/examples/echo/echo.zip" "ARM aarch64"
  emulated_runs build-arm64/bootstrap null "Hello world!"
  printf '{"message": "from arm64"}' >"$work/message.json"
  emulated_runs build-arm64/examples/echo/echo/bootstrap '"from arm64"' "" -e "$work/message.json"

  echo "=== consumer for arm64: find_package from a prefix the arm64 build installed"
  cmake --install build-arm64 --prefix "$work/prefix-arm64" >/dev/null
  cmake -S examples/consumer -B "$work/installed-arm64" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/prefix-arm64/lib/cmake/function_service/aarch64.cmake" \
    -DCMAKE_PREFIX_PATH="$work/prefix-arm64" >/dev/null
  cmake --build "$work/installed-arm64" -j "$jobs"
  check_zip "$work/installed-arm64/echo/echo.zip" "ARM aarch64"
  # A build for this machine is turned away by the arm64 runtime, saying why (CMake wraps it).
  local refused
  if refused=$(cmake -S examples/consumer -B "$work/mismatch" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix-arm64" 2>&1); then
    fail "a native build accepted the arm64 runtime"
  fi
  tr -s ' \n' ' ' <<<"$refused" |
    grep -q "this runtime was built for aarch64, the build is for x86_64" ||
    fail "a native build against the arm64 runtime failed without saying why: $refused"
  # The source folder as a subdirectory takes the same toolchain file (not built again here).
  cmake -S examples/consumer -B "$work/sub-arm64" -G Ninja -DFUNCTION_SERVICE_SOURCE_DIR="$PWD" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.cmake" >/dev/null
  echo "ok: the consumer configures for arm64 with the source folder as a subdirectory"
}

run_suite build -DCMAKE_BUILD_TYPE=Release
check_zip "$PWD/build/function.zip"
consumer_builds
arm64_checks
# Every benchmark once, briefly, so none can rot; no figure is judged.
echo "=== benchmarks (brief)"
build/invoke_bench --benchmark_min_time=0.01 >/dev/null
build/api_loop_bench --benchmark_min_time=0.01 >/dev/null
scripts/bench.sh --quick >/dev/null
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=address,undefined
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=thread
