#!/usr/bin/env bash
# Deploys a function zip to AWS Lambda (provided.al2023) with the AWS CLI v2, invokes
# it, or removes it again. Every AWS command is printed before it runs.
#   scripts/deploy.sh [options]           create (or update) the function, wait, invoke it once
#   scripts/deploy.sh [options] invoke    invoke it once: the decoded log tail, then the result
#   scripts/deploy.sh [options] delete    delete the function, its log group and its role
# Options: --name NAME (hello-world), --zip FILE (build/function.zip), --role ROLE (NAME-role),
#   --arch x86_64|arm64 (x86_64, what the zip was built for), --timeout SECONDS (3),
#   --memory MB (128), --payload JSON ({}).
# The region and credentials are the CLI's own (aws configure, AWS_REGION, AWS_PROFILE, ...).
# Exit status: 0 done, 1 an AWS command failed or the function reported an error, 2 bad usage.
set -euo pipefail
# Output goes to this script, never to a pager waiting for a key.
export AWS_PAGER=""

name=hello-world
zip=build/function.zip
role=
arch=x86_64
timeout=3
memory=128
payload='{}'
action=deploy
# A new role takes a few seconds before Lambda may assume it; creating the function is retried.
retry_seconds=${DEPLOY_RETRY_SECONDS:-5}
retries=12

usage() {
  echo "usage: $0 [--name NAME] [--zip FILE] [--role ROLE] [--arch x86_64|arm64]" \
    "[--timeout SECONDS] [--memory MB] [--payload JSON] [deploy|invoke|delete]" >&2
  exit 2
}

parse_arguments() {
  while [ $# -gt 0 ]; do
    local option=$1 value
    case $option in
      --*=*) value=${option#*=}; option=${option%%=*}; shift ;;
      --name | --zip | --role | --arch | --timeout | --memory | --payload)
        [ $# -ge 2 ] || usage
        value=$2
        shift 2
        ;;
      deploy | invoke | delete) action=$option; shift; continue ;;
      *) usage ;;
    esac
    case $option in
      --name) name=$value ;;
      --zip) zip=$value ;;
      --role) role=$value ;;
      --arch) arch=$value ;;
      --timeout) timeout=$value ;;
      --memory) memory=$value ;;
      --payload) payload=$value ;;
      *) usage ;;
    esac
  done
  [ -n "$role" ] || role=$name-role
  [[ $arch == x86_64 || $arch == arm64 ]] || { echo "--arch is x86_64 or arm64: $arch" >&2; exit 2; }
  [[ $timeout =~ ^[0-9]+$ ]] || { echo "--timeout takes whole seconds: $timeout" >&2; exit 2; }
  [[ $memory =~ ^[0-9]+$ ]] || { echo "--memory takes megabytes: $memory" >&2; exit 2; }
}

# Runs one AWS command, shown first as it could be typed.
aws_show() {
  printf '+ aws' >&2
  printf ' %q' "$@" >&2
  printf '\n' >&2
}
aws_run() {
  aws_show "$@"
  aws "$@"
}

ensure_role() {
  aws iam get-role --role-name "$role" >/dev/null 2>&1 && return
  local trust='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"lambda.amazonaws.com"},"Action":"sts:AssumeRole"}]}'
  aws_run iam create-role --role-name "$role" --assume-role-policy-document "$trust" >/dev/null
  aws_run iam attach-role-policy --role-name "$role" \
    --policy-arn arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole
  aws_run iam wait role-exists --role-name "$role"
}

create_function() {
  local account errors attempt
  account=$(aws_run sts get-caller-identity --query Account --output text)
  errors=$(mktemp)
  local create=(lambda create-function --function-name "$name"
    --runtime provided.al2023 --handler bootstrap --architectures "$arch"
    --role "arn:aws:iam::$account:role/$role" --zip-file "fileb://$zip"
    --timeout "$timeout" --memory-size "$memory")
  for ((attempt = 1; ; attempt++)); do
    aws_show "${create[@]}"
    aws "${create[@]}" >/dev/null 2>"$errors" && break
    if ((attempt < retries)) && grep -q 'cannot be assumed by Lambda' "$errors"; then
      echo "the new role is not usable yet; again in $retry_seconds s" >&2
      sleep "$retry_seconds"
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return 1
  done
  rm -f "$errors"
  aws_run lambda wait function-active-v2 --function-name "$name"
}

update_function() {
  # The architecture goes with the code: a function may move to the other one with a new zip.
  aws_run lambda update-function-code --function-name "$name" --architectures "$arch" \
    --zip-file "fileb://$zip" >/dev/null
  aws_run lambda wait function-updated-v2 --function-name "$name"
  aws_run lambda update-function-configuration --function-name "$name" \
    --timeout "$timeout" --memory-size "$memory" >/dev/null
  aws_run lambda wait function-updated-v2 --function-name "$name"
}

invoke_function() {
  local result log function_error status=0
  result=$(mktemp)
  # The CLI v2 reads --payload as base64 unless told otherwise; the log tail comes as base64.
  read -r log function_error < <(aws_run lambda invoke --function-name "$name" \
    --cli-binary-format raw-in-base64-out --payload "$payload" --log-type Tail \
    --query '[LogResult, FunctionError]' --output text "$result") || true
  if [ -z "${log:-}" ]; then
    rm -f "$result"
    echo "the invocation of $name failed" >&2
    return 1
  fi
  echo "--- log"
  printf '%s' "$log" | base64 -d
  echo "--- result"
  cat "$result"
  echo
  rm -f "$result"
  if [ -n "${function_error:-}" ] && [ "$function_error" != None ]; then
    echo "$name reported an error ($function_error)" >&2
    status=1
  fi
  return "$status"
}

delete_function() {
  aws_run lambda delete-function --function-name "$name"
  aws_run logs delete-log-group --log-group-name "/aws/lambda/$name" 2>/dev/null ||
    echo "(no log group /aws/lambda/$name)" >&2
  aws_run iam detach-role-policy --role-name "$role" \
    --policy-arn arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole
  aws_run iam delete-role --role-name "$role"
}

parse_arguments "$@"
case $action in
  deploy)
    [ -f "$zip" ] || { echo "no zip to deploy at $zip (build it first, or give --zip)" >&2; exit 2; }
    ensure_role
    if aws lambda get-function --function-name "$name" >/dev/null 2>&1; then
      update_function
    else
      create_function
    fi
    invoke_function
    ;;
  invoke) invoke_function ;;
  delete) delete_function ;;
esac
