#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in each configuration:
# release (build/), AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and
# ThreadSanitizer (build-tsan/). After the release suite, the consumer project in
# examples/consumer is built on the runtime both ways a user would: as a subdirectory of the
# source tree and through find_package from an installed prefix, and each zip is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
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

# The zip a function's target leaves: one entry, bootstrap, mode 0755, a static executable.
check_zip() {  # zip file
  local zip=$1 listing unpacked="$work/unpacked"
  [ -f "$zip" ] || fail "$zip was not built"
  listing=$(cmake -E tar tvf "$zip")
  [ "$(printf '%s\n' "$listing" | wc -l)" -eq 1 ] || fail "$zip holds more than bootstrap: $listing"
  [ "$(printf '%s\n' "$listing" | awk '{print $1, $NF}')" = "-rwxr-xr-x bootstrap" ] ||
    fail "$zip does not hold bootstrap with mode 0755: $listing"
  rm -rf "$unpacked" && mkdir "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  file -b "$unpacked/bootstrap" | grep -q 'statically linked' ||
    fail "bootstrap in $zip is not static: $(file -b "$unpacked/bootstrap")"
  echo "ok: $zip: $listing"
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
    "$work/prefix/bin/local_invoke" -e - "$work/installed/echo/bootstrap" |
    grep -q '^  result  | "installed"$' || fail "the installed local_invoke did not run echo"
  echo "ok: the installed local_invoke runs the consumer's function"
}

run_suite build -DCMAKE_BUILD_TYPE=Release
check_zip "$PWD/build/function.zip"
consumer_builds
# Every benchmark once, briefly, so none can rot; no figure is judged.
echo "=== benchmarks (brief)"
build/invoke_bench --benchmark_min_time=0.01 >/dev/null
build/api_loop_bench --benchmark_min_time=0.01 >/dev/null
scripts/bench.sh --quick >/dev/null
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=address,undefined
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=thread
