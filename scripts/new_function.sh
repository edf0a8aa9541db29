#!/usr/bin/env bash
# Makes a new function project in FOLDER, named after it, that builds on this runtime:
#   scripts/new_function.sh FOLDER [--repository GIT_URL] [--tag REF]
# Its CMakeLists.txt takes an installed runtime (find_package through CMAKE_PREFIX_PATH) or else
# fetches the runtime's sources: by default from this checkout's remote (the current branch's,
# else origin), at the checkout's current commit. A checkout without a remote needs --repository:
# the project must not depend on where this checkout happens to be.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: $0 FOLDER [--repository GIT_URL] [--tag REF]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
dest=$1
shift
repository=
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

git_here() { git -C "$root" "$@" 2>/dev/null; }

if [ -z "$repository" ]; then
  remote=$(git_here rev-parse --abbrev-ref --symbolic-full-name '@{upstream}') || remote=
  remote=${remote%%/*}
  [ -n "$remote" ] || ! git_here remote get-url origin >/dev/null || remote=origin
  [ -n "$remote" ] || remote=$(git_here remote | head -n 1) || remote=
  if [ -z "$remote" ] || ! repository=$(git_here remote get-url "$remote"); then
    echo "$root has no git remote to fetch the runtime from: give --repository GIT_URL" \
      "(and --tag REF unless its current commit is there)" >&2
    exit 2
  fi
  # A remote given as a relative folder is relative to this checkout, not to the new project.
  case $repository in
    ./* | ../*) repository=$(cd "$root" && cd "$repository" && pwd) ;;
  esac
fi
if [ -z "$tag" ]; then
  tag=$(git_here rev-parse HEAD) ||
    { echo "$root is not a git checkout: give --repository and --tag" >&2; exit 2; }
  if [ -n "${remote:-}" ] && [ -z "$(git_here branch -r --contains "$tag" | grep "^ *$remote/")" ]; then
    echo "warning: commit $tag is on no branch of $remote as last fetched; push it before" \
      "building the project without an installed runtime, or give --tag" >&2
  fi
fi
exec cmake -D "DEST=$dest" -D "REPOSITORY=$repository" -D "TAG=$tag" \
  -D "LOCAL_INVOKE_HINT=$root/build/local_invoke" -D "DEPLOY_HINT=$root/scripts/deploy.sh" \
  -P "$root/cmake/function_service_new_project.cmake"
