#!/usr/bin/env bash
# Makes a new function project in FOLDER, named after it, that builds on this runtime:
#   scripts/new_function.sh FOLDER [--repository GIT_URL] [--tag REF]
# Its CMakeLists.txt takes an installed runtime (find_package through CMAKE_PREFIX_PATH) or else
# fetches the runtime's sources: by default from this checkout, at its current commit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: $0 FOLDER [--repository GIT_URL] [--tag REF]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
dest=$1
shift
repository=$root
tag=
while [ $# -gt 0 ]; do
  case $1 in
    --repository) [ $# -ge 2 ] || usage; repository=$2; shift 2 ;;
    --repository=*) repository=${1#*=}; shift ;;
    --tag) [ $# -ge 2 ] || usage; tag=$2; shift 2 ;;
    --tag=*) tag=${1#*=}; shift ;;
    *) usage ;;
  esac
done
if [ -z "$tag" ]; then
  tag=$(git -C "$root" rev-parse HEAD 2>/dev/null) ||
    { echo "$root is not a git checkout: give --repository and --tag" >&2; exit 2; }
fi
exec cmake -D "DEST=$dest" -D "REPOSITORY=$repository" -D "TAG=$tag" \
  -P "$root/cmake/function_service_new_project.cmake"
