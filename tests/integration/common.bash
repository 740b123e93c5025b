# Shared helpers for the integration tests (sourced, not run).
set -uo pipefail

L="${VESK_BUILD_DIR:?}/src/vesk-launcher"
FAILURES=0
SCRATCH="$(mktemp -d /tmp/vesk-test.XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# run_capture CMD...: runs CMD, leaving its status in $STATUS, stdout in $OUT, stderr in $ERR.
run_capture() {
  "$@" >"$SCRATCH/out" 2>"$SCRATCH/err"
  STATUS=$?
  OUT="$(cat "$SCRATCH/out")"
  ERR="$(cat "$SCRATCH/err")"
}

expect_status() {  # NAME EXPECTED
  [ "$STATUS" -eq "$2" ] || fail "$1: status $STATUS, expected $2 (stderr: $ERR)"
}

expect_contains() {  # NAME HAYSTACK NEEDLE
  case "$2" in *"$3"*) ;; *) fail "$1: expected to find [$3] in [$2]" ;; esac
}

expect_not_contains() {  # NAME HAYSTACK NEEDLE
  case "$2" in *"$3"*) fail "$1: did not expect [$3] in [$2]" ;; *) ;; esac
}

expect_eq() {  # NAME ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got [$2], expected [$3]"
}

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
