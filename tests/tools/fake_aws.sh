#!/bin/sh
# Records its arguments one call a line, separated by 0x1f. The FAKE_ variables say what exists:
# FAKE_ROLE (and FAKE_MARK, the value of its deploy tag), FAKE_FUNCTION, FAKE_LOG_GROUP,
# FAKE_URL_AUTH (a function URL of that auth type). FAKE_ROLE_LATE refuses the first
# create-function as a new role is refused; FAKE_EXPIRED fails every call as expired
# credentials do; FAKE_OLD_CLI lacks the newest add-permission option. A copy in a folder
# named v2 is always a version 2.
sep=''
for a in "$@"; do printf '%s%s' "$sep" "$a"; sep=$(printf '\037'); done >> "$FAKE_LOG"
printf '\n' >> "$FAKE_LOG"
missing() { echo "An error occurred ($1) when calling the operation: not found" >&2; exit 254; }
if [ "$1" = --version ]; then
  case "$0" in */v2/aws) echo "$FAKE_V2" ;; *) echo "$FAKE_VERSION" ;; esac
  exit 0
fi
if [ -n "$FAKE_EXPIRED" ]; then
  echo 'An error occurred (ExpiredToken) when calling the operation: The security token included in the request is expired' >&2
  exit 254
fi
case "$1 $2" in
  "iam get-role") [ -n "$FAKE_ROLE" ] || missing NoSuchEntity; echo "arn:aws:iam::123456789012:role/$4" ;;
  "iam create-role") echo "arn:aws:iam::123456789012:role/$4" ;;
  "iam list-role-tags") [ -n "$FAKE_ROLE" ] || missing NoSuchEntity; echo "${FAKE_MARK:-None}" ;;
  "lambda get-function") [ -n "$FAKE_FUNCTION" ] || missing ResourceNotFoundException ;;
  "lambda delete-function") [ -n "$FAKE_FUNCTION" ] || missing ResourceNotFoundException ;;
  "logs delete-log-group") [ -n "$FAKE_LOG_GROUP" ] || missing ResourceNotFoundException ;;
  "lambda create-function")
    if [ -n "$FAKE_ROLE_LATE" ] && [ ! -e "$FAKE_LOG.refused" ]; then
      : > "$FAKE_LOG.refused"
      echo 'An error occurred (InvalidParameterValueException) when calling the CreateFunction operation: The role defined for the function cannot be assumed by Lambda.' >&2
      exit 254
    fi
    echo '{"State": "Pending"}' ;;
  "lambda get-function-url-config")
    [ -n "$FAKE_URL_AUTH" ] || missing ResourceNotFoundException
    printf 'https://fn.lambda-url.us-east-1.on.aws/\t%s\n' "$FAKE_URL_AUTH" ;;
  "lambda create-function-url-config" | "lambda update-function-url-config")
    echo https://fn.lambda-url.us-east-1.on.aws/ ;;
  "lambda add-permission")
    for a in "$@"; do
      if [ -n "$FAKE_OLD_CLI" ] && [ "$a" = --invoked-via-function-url ]; then
        printf '\nusage: aws [options] <command> <subcommand> [<subcommand> ...] [parameters]\n\nUnknown options: %s\n' "$a" >&2
        exit 252
      fi
    done ;;
  "lambda remove-permission") [ "$FAKE_URL_AUTH" = NONE ] || missing ResourceNotFoundException ;;
  "lambda invoke")
    for out in "$@"; do :; done
    printf '%s' "${FAKE_RESULT:-null}" > "$out"
    log=$(printf 'START RequestId: 1\nHello world!\nEND RequestId: 1\n' | base64 -w0)
    printf '%s\t%s\n' "$log" "${FAKE_FUNCTION_ERROR:-None}" ;;
esac
