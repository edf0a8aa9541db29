#!/usr/bin/env bash
# Deploys a function zip to AWS Lambda (provided.al2023) with the AWS CLI v2, invokes it, or
# removes it again. Every AWS command is printed before it runs.
#   deploy.sh [options]           create (or update) the function, wait, invoke it once
#   deploy.sh [options] invoke    invoke it once: the decoded log tail, then the result
#   deploy.sh [options] delete    delete the function, its log group, and its role if this
#                                 script made that role for this function
# Options: --name NAME (hello-world), --zip FILE (build/function.zip), --role NAME|ARN
#   (NAME-role, made when missing), --arch x86_64|arm64 (x86_64; checked against the zip's
#   bootstrap), --timeout SECONDS (3), --memory MB (128), --payload JSON ({}),
#   --env NAME=VALUE (repeatable), --env-file FILE (NAME=VALUE lines, '#' comments),
#   --url [NONE|AWS_IAM] (a function URL with that auth type, AWS_IAM when none is named),
#   --aws-cli PROGRAM (the AWS CLI to run; AWS_CLI in the environment, else aws on PATH).
# The region and credentials are the CLI's own (aws configure, AWS_REGION, AWS_PROFILE, ...).
# Exit status: 0 done, 1 an AWS command failed or the function reported an error, 2 bad usage
# (a zip that does not fit --arch included) or no usable AWS CLI v2.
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
url_auth=
aws_cli=${AWS_CLI:-aws}
action=deploy
role_given=
env_given=
declare -A env_values=()
env_order=()
# A new role takes a few seconds before Lambda may assume it; creating the function is retried.
retry_seconds=${DEPLOY_RETRY_SECONDS:-5}
retries=12
# The mark on a role this script made: its value is the function the role was made for.
mark_key=function-service-deploy
basic_policy=arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Bad input that is not a mistake in the command line's form.
bad() {
  echo "$*" >&2
  exit 2
}

usage() {
  [ $# -eq 0 ] || echo "$*" >&2
  echo "usage: $0 [--name NAME] [--zip FILE] [--role NAME|ARN] [--arch x86_64|arm64]" \
    "[--timeout SECONDS] [--memory MB] [--payload JSON] [--env NAME=VALUE]..." \
    "[--env-file FILE] [--url [NONE|AWS_IAM]] [--aws-cli PROGRAM] [deploy|invoke|delete]" >&2
  exit 2
}

add_env() {  # NAME=VALUE, where it came from
  local entry=$1 where=$2 key
  key=${entry%%=*}
  [[ $entry == *=* && $key =~ ^[A-Za-z][A-Za-z0-9_]*$ ]] ||
    usage "$where takes NAME=VALUE, not $entry"
  json_string "${entry#*=}" >/dev/null ||
    bad "$where: the value of $key holds a control character other than tab and line feed"
  [ -n "${env_values[$key]+set}" ] || env_order+=("$key")
  env_values[$key]=${entry#*=}
  env_given=1
}

read_env_file() {  # file
  local file=$1 line number=0
  [ -r "$file" ] && [ ! -d "$file" ] || bad "--env-file: cannot read $file"
  env_given=1
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    line=${line%$'\r'}
    line=${line#"${line%%[![:space:]]*}"}
    [ -z "$line" ] || [[ $line == '#'* ]] || add_env "$line" "$file line $number"
  done <"$file"
}

parse_arguments() {
  while [ $# -gt 0 ]; do
    local option=$1 value
    case $option in
      --url=*) url_auth=${option#*=}; shift; continue ;;
      --url)
        url_auth=AWS_IAM
        if [ $# -ge 2 ] && [[ $2 != -* && $2 != deploy && $2 != invoke && $2 != delete ]]; then
          url_auth=$2
          shift
        fi
        shift
        continue
        ;;
      --*=*) value=${option#*=}; option=${option%%=*}; shift ;;
      --name | --zip | --role | --arch | --timeout | --memory | --payload | --env | --env-file | \
        --aws-cli)
        [ $# -ge 2 ] || usage "$option needs a value"
        value=$2
        shift 2
        ;;
      deploy | invoke | delete) action=$option; shift; continue ;;
      -h | --help)
        # The comment at the top of this file.
        sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
        exit 0
        ;;
      *) usage "unknown argument: $option" ;;
    esac
    case $option in
      --name) name=$value ;;
      --zip) zip=$value ;;
      --role) role=$value; role_given=1 ;;
      --arch) arch=$value ;;
      --timeout) timeout=$value ;;
      --memory) memory=$value ;;
      --payload) payload=$value ;;
      --env) add_env "$value" --env ;;
      --env-file) read_env_file "$value" ;;
      --aws-cli) aws_cli=$value ;;
      *) usage "unknown option: $option" ;;
    esac
  done
  [[ $name =~ ^[A-Za-z0-9_-]{1,64}$ ]] ||
    usage "--name is 1 to 64 letters, digits, '-' or '_': $name"
  [ -n "$role" ] || role=$name-role
  [[ $role =~ ^arn:aws[a-z-]*:iam::[0-9]{12}:role/([A-Za-z0-9_+=,.@/-]+/)?[A-Za-z0-9_+=,.@-]{1,64}$ ||
    $role =~ ^[A-Za-z0-9_+=,.@-]{1,64}$ ]] || usage "--role is a role name or a role ARN: $role"
  [[ $arch == x86_64 || $arch == arm64 ]] || usage "--arch is x86_64 or arm64: $arch"
  [[ $timeout =~ ^[0-9]+$ ]] || usage "--timeout takes whole seconds: $timeout"
  [[ $memory =~ ^[0-9]+$ ]] || usage "--memory takes megabytes: $memory"
  [[ -z $url_auth || $url_auth == NONE || $url_auth == AWS_IAM ]] ||
    usage "--url takes NONE or AWS_IAM: $url_auth"
}

# ---- The AWS CLI: version 2, named on the command line ------------------------------------------
# A version 1 (often a Python-installed aws ahead of the system's v2 on PATH) lacks options used
# here, such as --cli-binary-format, and would fail half-way through.
check_cli() {
  local found version
  found=$(type -P -- "$aws_cli") || {
    echo "no AWS CLI found as $aws_cli: install the AWS CLI v2 (Debian: apt install awscli)," \
      "or name it with AWS_CLI=PROGRAM or --aws-cli PROGRAM" >&2
    exit 2
  }
  aws_show --version
  version=$("$aws_cli" --version 2>&1 </dev/null || true)
  [[ $version =~ ^aws-cli/([0-9]+)\. ]] || {
    echo "$found does not answer --version as the AWS CLI does: ${version%%$'\n'*}" >&2
    exit 2
  }
  [ "${BASH_REMATCH[1]}" = 2 ] && return
  echo "this script needs the AWS CLI v2; $found is ${version%% *}." >&2
  local other
  while IFS= read -r other; do
    [ "$other" != "$found" ] || continue
    [[ $("$other" --version 2>&1 </dev/null || true) =~ ^aws-cli/2\. ]] || continue
    echo "$other is a v2: AWS_CLI=$other $0 ..., or --aws-cli $other" >&2
    exit 2
  done < <(type -aP aws || true)
  echo "install the v2 (Debian: apt install awscli) and name it with AWS_CLI=PROGRAM or" \
    "--aws-cli PROGRAM, or put it first on PATH" >&2
  exit 2
}

# Shows an AWS command as it could be typed.
aws_show() {
  printf '+ %q' "$aws_cli" >&2
  printf ' %q' "$@" >&2
  printf '\n' >&2
}
aws_run() {
  aws_show "$@"
  "$aws_cli" "$@"
}
# As aws_run, but a service answer that the thing named does not exist is status 3 and kept
# quiet; any other failure (expired credentials, a denied call) is shown.
aws_lookup() {
  local status=0
  aws_show "$@"
  "$aws_cli" "$@" 2>"$work/errors" || status=$?
  [ "$status" -ne 0 ] || return 0
  if grep -Eq '\((NoSuchEntity|ResourceNotFoundException)\)' "$work/errors"; then
    return 3
  fi
  cat "$work/errors" >&2
  return 1
}

# ---- The zip: its bootstrap must be built for --arch ---------------------------------------------
check_zip() {
  [ -f "$zip" ] || bad "no zip to deploy at $zip (build it first, or give --zip)"
  command -v unzip >/dev/null || bad "reading $zip needs unzip (Debian: apt install unzip)"
  local entries head machine built
  entries=$(unzip -Z1 "$zip" 2>/dev/null) || bad "$zip is not a zip archive"
  grep -qx bootstrap <<<"$entries" ||
    bad "$zip holds no bootstrap at its top, the file the service executes"
  read -r -a head < <(
    (unzip -p "$zip" bootstrap || true) | od -An -tu1 -N20 -v | tr -s "\n" " "
    echo
  )
  if [ "${#head[@]}" -ge 2 ] && [ "${head[0]}" = 35 ] && [ "${head[1]}" = 33 ]; then
    echo "bootstrap in $zip is a script: its architecture is not checked" >&2
    return
  fi
  [ "${#head[@]}" -eq 20 ] && [ "${head[*]:0:4}" = "127 69 76 70" ] ||
    bad "bootstrap in $zip is neither an ELF executable nor a script"
  # e_machine, little-endian at offset 18 of a 64-bit ELF header.
  machine=$((head[18] + 256 * head[19]))
  case "${head[4]}.${head[5]}.$machine" in
    2.1.62) built=x86_64 ;;
    2.1.183) built=arm64 ;;
    *) bad "bootstrap in $zip is an ELF executable for neither x86_64 nor arm64 (machine $machine)" ;;
  esac
  [ "$built" = "$arch" ] ||
    bad "bootstrap in $zip is built for $built, not for $arch (--arch): give --arch $built," \
      "or the zip of a build for $arch"
}

# ---- Deploying ---------------------------------------------------------------------------------
json_string() {  # text; prints it as a JSON string, or fails on a control character
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  [[ ! $s =~ [[:cntrl:]] ]] || return 1
  printf '"%s"' "$s"
}

# --environment's JSON, or nothing when no variable was given (an existing function keeps its own).
environment_json() {
  [ -n "$env_given" ] || return 0
  local key json='' sep=''
  for key in "${env_order[@]}"; do
    json+="$sep\"$key\":$(json_string "${env_values[$key]}")"
    sep=,
  done
  printf '{"Variables":{%s}}' "$json"
}

# Sets role_arn: the role as given by ARN, else the named role, made when it is missing.
ensure_role() {
  if [[ $role == arn:* ]]; then
    role_arn=$role
    return
  fi
  local status=0
  role_arn=$(aws_lookup iam get-role --role-name "$role" --query Role.Arn --output text) ||
    status=$?
  [ "$status" -eq 0 ] && return
  [ "$status" -eq 3 ] || return 1
  local trust='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"lambda.amazonaws.com"},"Action":"sts:AssumeRole"}]}'
  role_arn=$(aws_run iam create-role --role-name "$role" --assume-role-policy-document "$trust" \
    --tags "Key=$mark_key,Value=$name" --query Role.Arn --output text)
  aws_run iam attach-role-policy --role-name "$role" --policy-arn "$basic_policy"
  aws_run iam wait role-exists --role-name "$role"
}

create_function() {
  local attempt environment
  environment=$(environment_json)
  local create=(lambda create-function --function-name "$name"
    --runtime provided.al2023 --handler bootstrap --architectures "$arch"
    --role "$role_arn" --zip-file "fileb://$zip"
    --timeout "$timeout" --memory-size "$memory")
  [ -z "$environment" ] || create+=(--environment "$environment")
  for ((attempt = 1; ; attempt++)); do
    aws_show "${create[@]}"
    "$aws_cli" "${create[@]}" >/dev/null 2>"$work/errors" && break
    if ((attempt < retries)) && grep -q 'cannot be assumed by Lambda' "$work/errors"; then
      echo "the new role is not usable yet; again in $retry_seconds s" >&2
      sleep "$retry_seconds"
      continue
    fi
    cat "$work/errors" >&2
    return 1
  done
  aws_run lambda wait function-active-v2 --function-name "$name"
}

update_function() {
  local environment
  environment=$(environment_json)
  # The architecture goes with the code: a function may move to the other one with a new zip.
  aws_run lambda update-function-code --function-name "$name" --architectures "$arch" \
    --zip-file "fileb://$zip" >/dev/null
  aws_run lambda wait function-updated-v2 --function-name "$name"
  local settings=(lambda update-function-configuration --function-name "$name"
    --timeout "$timeout" --memory-size "$memory")
  [ -z "$role_given" ] || settings+=(--role "$role_arn")
  [ -z "$environment" ] || settings+=(--environment "$environment")
  aws_run "${settings[@]}" >/dev/null
  aws_run lambda wait function-updated-v2 --function-name "$name"
}

# Grants what a public URL needs, tolerating a statement that is there already.
add_url_permission() {  # statement id, add-permission arguments...
  local id=$1 status=0
  shift
  aws_show lambda add-permission --function-name "$name" --statement-id "$id" "$@"
  "$aws_cli" lambda add-permission --function-name "$name" --statement-id "$id" "$@" \
    >/dev/null 2>"$work/errors" || status=$?
  [ "$status" -ne 0 ] || return 0
  ! grep -q '(ResourceConflictException)' "$work/errors" || return 0
  cat "$work/errors" >&2
  if grep -q 'Unknown options' "$work/errors"; then
    echo "this AWS CLI is too old to grant what a function URL needs since October 2025;" \
      "update it, or add the permission in the console" >&2
  fi
  return 1
}

configure_url() {
  local found url='' auth='' status=0
  found=$(aws_lookup lambda get-function-url-config --function-name "$name" \
    --query '[FunctionUrl, AuthType]' --output text) || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || return 1
  [ "$status" -ne 0 ] || read -r url auth <<<"$found"
  if [ "$url_auth" = NONE ]; then
    # Anyone may call it: the URL's own action, and invoking the function through the URL only.
    # Granted before the URL is made public, so that a refused grant leaves no URL behind.
    add_url_permission FunctionURLAllowPublicAccess --action lambda:InvokeFunctionUrl \
      --principal '*' --function-url-auth-type NONE
    add_url_permission FunctionURLAllowInvokeAction --action lambda:InvokeFunction \
      --principal '*' --invoked-via-function-url
  fi
  if [ -z "$url" ]; then
    url=$(aws_run lambda create-function-url-config --function-name "$name" \
      --auth-type "$url_auth" --query FunctionUrl --output text)
  elif [ "$auth" != "$url_auth" ]; then
    url=$(aws_run lambda update-function-url-config --function-name "$name" \
      --auth-type "$url_auth" --query FunctionUrl --output text)
  fi
  if [ "$url_auth" = AWS_IAM ] && [ "$auth" = NONE ]; then
    # No longer public: the grants to everyone go.
    local id
    for id in FunctionURLAllowPublicAccess FunctionURLAllowInvokeAction; do
      status=0
      aws_lookup lambda remove-permission --function-name "$name" --statement-id "$id" || status=$?
      [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || return 1
    done
  fi
  echo "function URL ($url_auth): $url"
  [ "$url_auth" = NONE ] || echo "(callers sign their requests and need" \
    "lambda:InvokeFunctionUrl and lambda:InvokeFunction on $name)"
}

invoke_function() {
  local log function_error status=0
  # The CLI v2 reads --payload as base64 unless told otherwise; the log tail comes as base64.
  read -r log function_error < <(aws_run lambda invoke --function-name "$name" \
    --cli-binary-format raw-in-base64-out --payload "$payload" --log-type Tail \
    --query '[LogResult, FunctionError]' --output text "$work/result") || true
  if [ -z "${log:-}" ]; then
    echo "the invocation of $name failed" >&2
    return 1
  fi
  echo "--- log"
  printf '%s' "$log" | base64 -d
  echo "--- result"
  cat "$work/result"
  echo
  if [ -n "${function_error:-}" ] && [ "$function_error" != None ]; then
    echo "$name reported an error ($function_error)" >&2
    status=1
  fi
  return "$status"
}

# An existing function keeps its role unless --role names one.
deploy() {
  local status=0
  aws_lookup lambda get-function --function-name "$name" --query Configuration.FunctionArn \
    --output text >/dev/null || status=$?
  case $status in
    0)
      [ -z "$role_given" ] || ensure_role
      update_function
      ;;
    3)
      ensure_role
      create_function
      ;;
    *) return 1 ;;
  esac
  [ -z "$url_auth" ] || configure_url
  invoke_function
}

# ---- Deleting: each piece that is there; a role only when this script made it for this function -
deleted=()
absent=()
kept=()
failed=0
delete_piece() {  # what, command...
  local what=$1 status=0
  shift
  aws_lookup "$@" >/dev/null || status=$?
  case $status in
    0) deleted+=("$what") ;;
    3) absent+=("$what") ;;
    *) failed=1 ;;
  esac
}

delete_function() {
  local role_name=${role##*/} mark status=0
  delete_piece "function $name" lambda delete-function --function-name "$name"
  delete_piece "log group /aws/lambda/$name" logs delete-log-group \
    --log-group-name "/aws/lambda/$name"
  mark=$(aws_lookup iam list-role-tags --role-name "$role_name" \
    --query "Tags[?Key=='$mark_key'].Value | [0]" --output text) || status=$?
  case $status in
    0)
      if [ "$mark" = "$name" ]; then
        status=0
        aws_lookup iam detach-role-policy --role-name "$role_name" --policy-arn "$basic_policy" ||
          status=$?
        if [ "$status" -eq 0 ] || [ "$status" -eq 3 ]; then
          delete_piece "role $role_name" iam delete-role --role-name "$role_name"
        else
          failed=1
        fi
      else
        kept+=("role $role_name (this script did not make it for $name: no tag $mark_key=$name)")
      fi
      ;;
    3) absent+=("role $role_name") ;;
    *) failed=1 ;;
  esac
  [ ${#deleted[@]} -eq 0 ] || printf 'deleted: %s\n' "$(join_list "${deleted[@]}")"
  [ ${#absent[@]} -eq 0 ] || printf 'not there: %s\n' "$(join_list "${absent[@]}")"
  [ ${#kept[@]} -eq 0 ] || printf 'kept: %s\n' "$(join_list "${kept[@]}")"
  return "$failed"
}

join_list() {
  local out=$1 item
  shift
  for item in "$@"; do out+=", $item"; done
  printf '%s' "$out"
}

parse_arguments "$@"
[ "$action" != deploy ] || check_zip
check_cli
case $action in
  deploy) deploy ;;
  invoke) invoke_function ;;
  delete) delete_function ;;
esac
