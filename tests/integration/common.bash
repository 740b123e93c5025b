# Shared helpers for the integration tests (sourced, not run).
set -uo pipefail

L="${VESK_BUILD_DIR:?}/src/vesk-launcher"
FAILURES=0
SCRATCH="$(mktemp -d /tmp/vesk-test.XXXXXX)"
EXIT_HOOKS=()
trap 'for hook in "${EXIT_HOOKS[@]}"; do eval "$hook"; done; rm -rf "$SCRATCH"' EXIT

# at_exit CMD: runs CMD (with eval) when the script ends, before $SCRATCH is removed.
at_exit() {
  EXIT_HOOKS+=("$1")
}

# TEST_LABEL, when set, says in every failure which run of a script failed.
fail() {
  echo "FAIL${TEST_LABEL:+ [$TEST_LABEL]}: $*" >&2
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

# probe_value CHECK KEY: the value of the probe's report line "CHECK KEY: value"
# in $OUT, or "<missing>" when the probe printed no such line.
probe_value() {
  local prefix="$1 $2: " line
  while IFS= read -r line; do
    if [[ "$line" == "$prefix"* ]]; then
      printf '%s' "${line#"$prefix"}"
      return
    fi
  done <<<"$OUT"
  printf '<missing>'
}

expect_probe() {  # NAME CHECK KEY EXPECTED
  expect_eq "$1: $2 $3" "$(probe_value "$2" "$3")" "$4"
}

expect_probe_refused() {  # NAME CHECK KEY: the probe ran the check and it failed
  local v
  v="$(probe_value "$2" "$3")"
  case "$v" in
    ok | "<missing>") fail "$1: $2 $3 gave [$v], expected an error" ;;
  esac
}

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
