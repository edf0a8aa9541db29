#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite in each configuration:
# release (build/), AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and
# ThreadSanitizer (build-tsan/). After the release suite come the checks of what a user builds:
# the consumer project in examples/consumer on the runtime both ways (as a subdirectory of the
# source tree and through find_package from an installed prefix), a function with a library of
# its own, every whole C++ file of README.md, and a project made by scripts/new_function.sh; the functions cross-built for arm64
# (build-arm64/) and run under qemu; then the benchmarks, briefly.
# A failing step does not stop the others. The last line is the summary: the tests passed and
# failed over all configurations, and the steps that failed; the exit status is 0 when none did.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/configure.sh
jobs=${JOBS:-$(usable_cpus)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- Steps and the summary ---------------------------------------------------------------------
configurations=()
failed_steps=()
: >"$work/counts"  # "passed failed skipped" per configuration run

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs one step in a subshell that stops at its first failing command; a step that fails is
# named in the summary and the next one runs.
step() {  # name, command...
  local name=$1 status
  shift
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  [ "$status" -eq 0 ] || failed_steps+=("$name")
}

summary() {
  local passed=0 failed=0 skipped=0 p f s outcome
  while read -r p f s; do
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
  done <"$work/counts"
  if [ ${#failed_steps[@]} -eq 0 ]; then
    outcome="every step passed"
  else
    outcome="FAILED: $(IFS=,; echo "${failed_steps[*]}" | sed 's/,/, /g')"
  fi
  echo "SUMMARY: $passed tests passed, $failed failed, $skipped skipped over" \
    "${#configurations[@]} configurations" \
    "($(IFS=,; echo "${configurations[*]}" | sed 's/,/, /g')); $outcome"
  [ ${#failed_steps[@]} -eq 0 ]
}

# ---- Configurations: build, then every test, spread over the cores ----------------------------
run_suite() {  # dir, extra cmake arguments...
  local dir=$1 log status=0 counts failed total skipped
  shift
  echo "=== $dir"
  configure_build "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  log="$work/ctest-$(basename "$dir").log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log" || status=$?
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log")
  [ -n "$counts" ] || fail "$dir: ctest counted no tests"
  read -r failed total <<<"$counts"
  # ctest counts a skipped test as passed and lists it as "(Skipped)" after the count.
  skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
  echo "$((total - failed - skipped)) $failed $skipped" >>"$work/counts"
  return "$status"
}

suite() {  # dir, extra cmake arguments...
  configurations+=("$1")
  step "$1" run_suite "$@"
}

# ---- What a user builds ------------------------------------------------------------------------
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

consumer_subdirectory() {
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
}

install_prefix() {
  cmake --install build --prefix "$work/prefix" >/dev/null
  # The public folder and the optional parts' own folders, nothing private.
  local extra
  extra=$(find "$work/prefix/include" -mindepth 2 -type d \
    ! -path "$work/prefix/include/function_service/events" \
    ! -path "$work/prefix/include/function_service/testing")
  [ -z "$extra" ] || fail "headers beyond the public folders were installed: $extra"
  [ -x "$work/prefix/bin/function_service_deploy" ] || fail "the deploy script was not installed"
}

consumer_installed() {
  echo "=== consumer: find_package from an installed prefix"
  cmake -S examples/consumer -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    >/dev/null
  cmake --build "$work/installed" -j "$jobs"
  check_zip "$work/installed/echo/echo.zip"
  printf '{"message":"installed"}' |
    "$work/prefix/bin/local_invoke" -e - "$work/installed/echo/echo/bootstrap" |
    grep -q '^  result  | "installed"$' || fail "the installed local_invoke did not run echo"
  echo "ok: the installed local_invoke runs the consumer's function"
}

# A function with a third-party library of its own, linked statically as every function is.
library_example() {
  echo "=== a function with a library: fmt, header-only"
  cmake -S examples/with_library -B "$work/with-library" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/with-library" -j "$jobs"
  check_zip "$work/with-library/greeter.zip"
  printf '{"name":"Ada"}' |
    "$work/prefix/bin/local_invoke" -e - "$work/with-library/greeter/bootstrap" |
    grep -qxF '  result  | "Hello, Ada! (3 letters)"' || fail "the fmt example did not answer"
  echo "ok: the function linked with fmt::fmt-header-only answers"
}

# Every ```cpp block of README.md that is a whole file (it includes what it uses), built as
# written against the installed package: one with a main() as a function, any other as a
# translation unit of its own. Excerpts (no #include) show parts of the examples/ functions,
# which the suite builds.
readme_snippets() {
  echo "=== README.md: its C++ snippets"
  local dir="$work/snippets" snippet name count=0 excerpts=0
  mkdir -p "$dir"
  awk -v dir="$dir" '
    /^[ \t]*```cpp[ \t]*$/ { n++; indent = match($0, /[^ \t]/) - 1; inside = 1
                             file = sprintf("%s/snippet%d.cpp", dir, n); printf "" > file; next }
    inside && /^[ \t]*```[ \t]*$/ { inside = 0; close(file); next }
    inside { print substr($0, indent + 1) > file }
  ' README.md
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(readme_snippets CXX)'
    echo 'set(CMAKE_CXX_STANDARD 20)'
    echo 'find_package(function_service 0.1 REQUIRED)'
    for snippet in "$dir"/snippet*.cpp; do
      [ -e "$snippet" ] || fail "README.md has no C++ snippet"
      name=$(basename "$snippet" .cpp)
      if ! grep -q '^#include' "$snippet"; then
        excerpts=$((excerpts + 1))
        continue
      fi
      count=$((count + 1))
      if grep -q '^int main' "$snippet"; then
        echo "function_service_add_function($name SOURCES $name.cpp)"
        echo "target_link_libraries($name PRIVATE function_service::events)"
      else
        echo "add_library($name OBJECT $name.cpp)"
        echo "target_link_libraries($name PRIVATE function_service::events function_service::testing)"
        if grep -q 'gtest/gtest.h' "$snippet"; then
          echo "find_package(GTest REQUIRED)"
          echo "target_link_libraries($name PRIVATE GTest::gtest)"
        fi
      fi
    done
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$dir/build" -j "$jobs"
  [ "$count" -gt 0 ] || fail "README.md has no whole C++ file"
  echo "ok: $count C++ files of README.md build ($excerpts excerpts left to examples/)"
}

# A built function answers the template's sample event over both transports.
answers_sample_event() {  # bootstrap, events folder
  local mode out
  for mode in "" --rpc; do
    out=$(build/local_invoke $mode -d "$2" "$1") || fail "local_invoke $mode $1: $out"
    grep -q 'Hello, world!' <<<"$out" || fail "local_invoke $mode $1 gave no greeting: $out"
  done
}

# Without CMAKE_BUILD_TYPE a function (and a runtime built with it) is still optimised.
check_optimised() {  # build folder, target
  ninja -C "$1" -t commands "$2" | grep -E ' -c [^ ]*\.cpp$' | grep -v -- ' -O2 ' |
    grep -q . && fail "$2 in $1 has sources compiled without -O2"
  return 0
}

# The project is made from a clone of a remote, as a user's checkout is, and that checkout then
# moves: the fetched runtime must come from the remote, not from where the checkout was.
template_project() {
  echo "=== a project made by scripts/new_function.sh"
  local origin="$work/origin.git" checkout="$work/checkout" project="$work/hello-fn" file out
  git clone -q --bare --single-branch "$PWD" "$origin"
  git clone -q "$origin" "$checkout"
  "$checkout/scripts/new_function.sh" "$project" >/dev/null
  mv "$checkout" "$work/moved"
  for file in CMakeLists.txt main.cpp handler_test.cpp README.md events/hello.json; do
    [ -f "$project/$file" ] || fail "the template made no $file"
  done
  grep -qF "GIT_REPOSITORY \"$origin\"" "$project/CMakeLists.txt" ||
    fail "the template does not fetch from the checkout's remote"
  grep -qF 'local_invoke -d events build/hello-fn/bootstrap' "$project/README.md" ||
    fail "the template's README does not say how to run the function"
  scripts/new_function.sh "$project" --repository "$origin" >/dev/null 2>&1 &&
    fail "a project was made over another"
  git -C "$work/moved" remote remove origin
  out=$("$work/moved/scripts/new_function.sh" "$work/no-remote" 2>&1) &&
    fail "a project was made from a checkout without a remote and no --repository"
  grep -q 'no git remote' <<<"$out" || fail "a checkout without a remote was refused without why: $out"
  # Made from the installed package, the README names the installed tools.
  cmake -D DEST="$work/from-prefix" -D REPOSITORY="$origin" -D TAG=main \
    -P "$work/prefix/lib/cmake/function_service/function_service_new_project.cmake" >/dev/null
  grep -qF "$work/prefix/bin/local_invoke -d events" "$work/from-prefix/README.md" ||
    fail "a project made from the installed package does not name its local_invoke"
  grep -qF "$work/prefix/bin/function_service_deploy --name from-prefix" \
    "$work/from-prefix/README.md" || fail "a project made from the installed package does not name its deploy script"

  echo "--- with the installed runtime, no build type"
  out=$(cmake -S "$project" -B "$work/hello-installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix")
  grep -qF -- "-- function_service: the installed runtime, $work/prefix/" <<<"$out" ||
    fail "configuring did not say the installed runtime was used: $out"
  cmake --build "$work/hello-installed" -j "$jobs"
  check_zip "$work/hello-installed/hello-fn.zip"
  check_optimised "$work/hello-installed" hello-fn
  answers_sample_event "$work/hello-installed/hello-fn/bootstrap" "$project/events"
  ctest --test-dir "$work/hello-installed" --output-on-failure >/dev/null ||
    fail "the template's handler test failed with the installed runtime"

  echo "--- with the runtime fetched from the remote, the checkout moved, no build type"
  out=$(cmake -S "$project" -B "$work/hello-fetched" -G Ninja \
    -DFETCHCONTENT_TRY_FIND_PACKAGE_MODE=NEVER)
  grep -qF -- "-- function_service: fetched from $origin at $(git rev-parse HEAD)" <<<"$out" ||
    fail "configuring did not say the runtime was fetched: $out"
  cmake --build "$work/hello-fetched" -j "$jobs"
  check_zip "$work/hello-fetched/hello-fn.zip"
  check_optimised "$work/hello-fetched" hello-fn
  answers_sample_event "$work/hello-fetched/hello-fn/bootstrap" "$project/events"
  ctest --test-dir "$work/hello-fetched" --output-on-failure >/dev/null ||
    fail "the template's handler test failed with the fetched runtime"
}

# The scripts configure a folder made with another generator again as it is.
generator_kept() {
  echo "=== a build folder made with another generator"
  cmake -S . -B "$work/makefiles" -G "Unix Makefiles" -DFS_BUILD_TESTS=OFF -DFS_BENCH=OFF \
    >/dev/null
  configure_build "$work/makefiles" -DCMAKE_BUILD_TYPE=Release >/dev/null
  grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$work/makefiles/CMakeCache.txt" ||
    fail "the generator of $work/makefiles changed"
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
  configure_build build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake >/dev/null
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

# Every benchmark once, briefly, so none can rot; no figure is judged.
benchmarks() {
  echo "=== benchmarks (brief)"
  build/invoke_bench --benchmark_min_time=0.01 >/dev/null
  build/api_loop_bench --benchmark_min_time=0.01 >/dev/null
  build/stream_rss_bench --quick >/dev/null
  scripts/bench.sh --quick >/dev/null
}

# ---- The run -----------------------------------------------------------------------------------
step "installing packages" scripts/install.sh --tests --arm64
if [ ${#failed_steps[@]} -eq 0 ]; then
  suite build -DCMAKE_BUILD_TYPE=Release
  step "the greeting's zip" check_zip "$PWD/build/function.zip"
  step "consumer as a subdirectory" consumer_subdirectory
  step "install" install_prefix
  step "consumer through find_package" consumer_installed
  step "a function with a library" library_example
  step "README snippets" readme_snippets
  step "project template" template_project
  step "another generator" generator_kept
  step "arm64" arm64_checks
  step "benchmarks" benchmarks
  suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=address,undefined
  suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFS_SANITIZE=thread
fi
summary
