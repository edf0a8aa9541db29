#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
#   scripts/install.sh           what the native build needs (scripts/run.sh)
#   scripts/install.sh --tests   also the real clients and tools the suite drives: the AWS CLI,
#                                curl, git, unzip, fmt (examples/with_library) and the AWS SDK
#                                for JavaScript (tests/tools/sdk)
#   scripts/install.sh --arm64   also the aarch64 cross toolchain, qemu and the arm64 libraries
set -euo pipefail
arm64=0
tests=0
for arg in "$@"; do
  case "$arg" in
    --arm64) arm64=1 ;;
    --tests) tests=1 ;;
    *) echo "usage: $0 [--tests] [--arm64]" >&2; exit 2 ;;
  esac
done
packages=(
  g++ cmake ninja-build clang libclang-rt-14-dev file tzdata
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  zlib1g-dev libgtest-dev libbenchmark-dev
)
# Clients of the local endpoint (local_invoke --serve), git for the template's FetchContent,
# and unzip, with which deploy.sh reads the zip's bootstrap (its test runs it).
[ "$tests" -eq 0 ] || packages+=(awscli curl git unzip)
# fmt: the library of examples/with_library, how a function takes a third-party library.
[ "$tests" -eq 0 ] || packages+=(libfmt-dev)

missing_of() {  # package... ; prints those not installed
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install() {  # package...
  echo "installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t missing < <(missing_of "${packages[@]}")
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# ---- arm64: Debian's cross toolchain, qemu, and the libraries again as arm64 multiarch ----------
if [ "$arm64" -eq 1 ]; then
  # A multiarch library must be of the very same version for both architectures: each is
  # installed with its amd64 twin, so that apt moves both to the same one.
  arm64_libraries=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev zlib1g-dev)
  arm64_packages=(g++-aarch64-linux-gnu qemu-user-static "${arm64_libraries[@]/%/:arm64}")
  mapfile -t missing < <(missing_of "${arm64_packages[@]}")
  if [ ${#missing[@]} -gt 0 ]; then
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    install "${arm64_packages[@]}" "${arm64_libraries[@]}"
  fi
fi

# ---- The AWS SDK for JavaScript: a client of local_invoke --serve, for the tests only ----------
# Node is usually there already; Debian's is installed only when it is not. The SDK goes into
# tests/tools/sdk/node_modules as its lock file pins it, never globally.
if [ "$tests" -eq 1 ]; then
  if ! command -v node >/dev/null; then
    install nodejs npm
  elif ! command -v npm >/dev/null; then
    install npm
  fi
  sdk="$(cd "$(dirname "$0")/.." && pwd)/tests/tools/sdk"
  # Installed afresh when missing or when the lock file changed since.
  if [ ! -f "$sdk/node_modules/.package-lock.json" ] ||
    [ "$sdk/package-lock.json" -nt "$sdk/node_modules/.package-lock.json" ]; then
    echo "installing the SDK client of the tests: npm ci in $sdk"
    (cd "$sdk" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
