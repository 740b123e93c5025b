#!/usr/bin/env bash
# Integration test of vesk-unlock, the PAM unlock helper.
#
# Two PAM libraries stand behind VESK_PAM_LIB:
#  - real Linux-PAM through pam_wrapper (Debian's libpam-wrapper, installed by
#    scripts/install-deps), with a private service directory and pam_matrix,
#    so nothing under /etc is read or changed;
#  - tests/fixtures/unlock/fake_pam.c (built by src/unlock/CMakeLists.txt),
#    which records the service, user and password vesk-unlock passes, drives
#    its conversation function through every case it must handle, and can make
#    pam_start fail; a variant of it lacks pam_acct_mgmt.
# Every case runs in a cleared environment and asserts the exit status and
# that nothing at all was written to standard output or standard error.
#
# Not tested: a NUL byte in VESK_PAM_LIB (status 2), the service name or the
# user name (status 1). An environment value or a command-line argument is a C
# string and cannot hold a NUL byte, so those checks cannot be reached from
# outside; a NUL byte in the password (which can be reached) is tested.
set -u

: "${VESK_BUILD_DIR:?VESK_BUILD_DIR must name the build directory}"
BIN="$VESK_BUILD_DIR/src/unlock/vesk-unlock"
FAKE="$VESK_BUILD_DIR/src/unlock/vesk-unlock-fake-pam.so"
FAKE_NO_ACCT="$VESK_BUILD_DIR/src/unlock/vesk-unlock-fake-pam-no-acct.so"
WRAPPER=/usr/lib/x86_64-linux-gnu/libpam_wrapper.so
MODULES=/usr/lib/x86_64-linux-gnu/pam_wrapper
MATRIX="$MODULES/pam_matrix.so"
CHATTY="$MODULES/pam_chatty.so"

for f in "$BIN" "$FAKE" "$FAKE_NO_ACCT"; do
  if [[ ! -e $f ]]; then
    echo "unlock.sh: $f is missing: build the vesk-unlock targets first" >&2
    exit 1
  fi
done
for f in "$WRAPPER" "$MATRIX" "$CHATTY"; do
  if [[ ! -e $f ]]; then
    echo "unlock.sh: $f is missing: run scripts/install-deps (libpam-wrapper)" >&2
    exit 1
  fi
done

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# --- the PAM configuration pam_wrapper reads instead of /etc/pam.d ----------
SERVICES="$TMP/pam.d"
PASSDB="$TMP/passdb"
mkdir -p "$SERVICES"
# user:password:service. pam_matrix's account check passes only when the
# entry names the service the transaction was started with.
{
  printf 'alice:secret:vesk-unlock\n'
  printf 'bob:hunter2:another-service\n'   # authenticates, account rejected
  printf 'frank::vesk-unlock\n'            # the empty password
  printf 'dave:p\xc3\xa4 ss\t:vesk-unlock\n' # inner space, trailing tab, UTF-8
  printf 'erin:echo-pw:echo-on\n'
  printf 'chris:chatty-pw:chatty\n'
  printf 'carol:empty-pw:\n'               # for the empty service name
  printf 'oscar:empty-pw:other\n'
} >"$PASSDB"
matrix_service() { # options for pam_matrix's auth line
  printf 'auth     required %s passdb=%s %s\n' "$MATRIX" "$PASSDB" "$1"
  printf 'account  required %s passdb=%s\n' "$MATRIX" "$PASSDB"
  printf 'password required %s passdb=%s\n' "$MATRIX" "$PASSDB"
  printf 'session  required %s passdb=%s\n' "$MATRIX" "$PASSDB"
}
matrix_service "" >"$SERVICES/vesk-unlock"
# Prompts with echo on.
matrix_service "echo" >"$SERVICES/echo-on"
# Error and information messages around the prompt, which get no answer.
{
  printf 'auth     required %s num_lines=3 info error\n' "$CHATTY"
  matrix_service "verbose"
} >"$SERVICES/chatty"
# The fallback Linux-PAM uses for a service without a file of its own. No
# file can be named for the empty service name, so a transaction started
# with it is configured by this one; PAM_SERVICE stays the empty string.
matrix_service "" >"$SERVICES/other"

# --- running one case ----------------------------------------------------------
PASS=0
FAIL=0
PASS_ENV=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  if [[ -n ${!v+x} ]]; then PASS_ENV+=("$v=${!v}"); fi
done
# pam_wrapper's RTLD_DEEPBIND does not go with the sanitizer runtimes. The
# variable that turns it off is documented as PAM_WRAPPER_DISABLE_DEEPBIND,
# but Debian's pam_wrapper 1.1.4 reads UID_WRAPPER_DISABLE_DEEPBIND: set both.
REAL=(VESK_PAM_LIB="$WRAPPER" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$SERVICES"
      PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1)
LOG="$TMP/fake.log"
FAKEENV=(VESK_PAM_LIB="$FAKE" FAKE_PAM_LOG="$LOG")

fail() {
  echo "FAIL: $1: $2"
  FAIL=$((FAIL + 1))
}

# run NAME STATUS INPUT [ENV...] [-- ARGS...]
#   INPUT is printf %b text for standard input, or @dir (a directory, whose
#   read fails) or @closed (no standard input at all). The environment holds
#   only PATH and the ENV assignments.
run() {
  local name=$1 want=$2 input=$3
  shift 3
  local -a envs=() args=()
  while (($#)) && [[ $1 != -- ]]; do envs+=("$1"); shift; done
  if (($#)); then shift; args=("$@"); fi
  : >"$LOG"
  local status=0
  local -a cmd=(env -i PATH="$PATH" "${PASS_ENV[@]}" "${envs[@]}" "$BIN" "${args[@]}")
  case $input in
    @dir) "${cmd[@]}" </ >"$TMP/out" 2>"$TMP/err" || status=$? ;;
    @closed) "${cmd[@]}" <&- >"$TMP/out" 2>"$TMP/err" || status=$? ;;
    *)
      printf '%b' "$input" >"$TMP/in"
      "${cmd[@]}" <"$TMP/in" >"$TMP/out" 2>"$TMP/err" || status=$?
      ;;
  esac
  local ok=1
  if [[ $status != "$want" ]]; then fail "$name" "status $status, expected $want"; ok=0; fi
  if [[ -s $TMP/out ]]; then fail "$name" "printed on stdout: $(head -c 300 "$TMP/out")"; ok=0; fi
  if [[ -s $TMP/err ]]; then fail "$name" "printed on stderr: $(head -c 300 "$TMP/err")"; ok=0; fi
  if ((ok)); then PASS=$((PASS + 1)); fi
  return $((1 - ok))
}

# run_fake NAME STATUS EXPECTED_LOG INPUT [ENV...] [-- ARGS...]
#   As run, with the fake PAM library; also compares what it recorded.
run_fake() {
  local name=$1 want=$2 want_log=$3
  shift 3
  local input=$1
  shift
  run "$name" "$want" "$input" "${FAKEENV[@]}" "$@" || return 0
  local got
  got=$(cat "$LOG")
  if [[ $got != "$want_log" ]]; then
    PASS=$((PASS - 1))
    fail "$name" "fake PAM recorded:
$got
expected:
$want_log"
  fi
}

# What the fake library records for a whole transaction.
fake_log() { # SERVICE USER PASSWORD AUTH_RESULT [ACCT]
  printf 'start [%s] [%s]\nauthenticate flags=0\nconv-errors ok\nconv-prompts ok\n' "$1" "$2"
  printf 'password [%s]\n' "$3"
  if [[ -n ${5-} ]]; then printf 'acct flags=0\n'; fi
  printf 'end status=%s handle=ok' "$4"
}

# --- the binary: dynamic, and PAM is not linked -----------------------------------
if needed=$(readelf -d "$BIN" 2>&1); then
  if ! grep -q '(NEEDED)' <<<"$needed"; then
    fail "dynamic executable" "no NEEDED entries: $needed"
  elif grep '(NEEDED)' <<<"$needed" | grep -qi 'pam'; then
    fail "PAM not linked" "$(grep '(NEEDED)' <<<"$needed")"
  else
    PASS=$((PASS + 1))
  fi
else
  fail "readelf" "$needed"
fi

# --- real Linux-PAM through pam_wrapper -----------------------------------------
# NAME | STATUS | INPUT | ENV... [-- ARGS]
run "right password" 0 'secret\n' "${REAL[@]}" -- alice
run "wrong password" 1 'wrong\n' "${REAL[@]}" -- alice
run "account rejected after right password" 1 'hunter2\n' "${REAL[@]}" -- bob
run "account user, wrong password" 1 'nope\n' "${REAL[@]}" -- bob
run "unknown user" 1 'secret\n' "${REAL[@]}" -- mallory
run "CR LF stripped" 0 'secret\r\n' "${REAL[@]}" -- alice
run "only the first line" 0 'secret\nwrong\nmore\n' "${REAL[@]}" -- alice
run "only the first line, CR LF" 0 'secret\r\nwrong\r\n' "${REAL[@]}" -- alice
run "password at end of input, no LF" 0 'secret' "${REAL[@]}" -- alice
run "first line wrong, second right" 1 'wrong\nsecret\n' "${REAL[@]}" -- alice
run "lone CR kept" 1 'secret\r' "${REAL[@]}" -- alice
run "only one CR removed" 1 'secret\r\r\n' "${REAL[@]}" -- alice
run "CR not before LF kept" 1 'sec\rret\n' "${REAL[@]}" -- alice
run "leading space kept" 1 ' secret\n' "${REAL[@]}" -- alice
run "trailing space kept" 1 'secret \n' "${REAL[@]}" -- alice
run "empty input is the empty password" 0 '' "${REAL[@]}" -- frank
run "empty line is the empty password" 0 '\n' "${REAL[@]}" -- frank
run "empty password wrong for alice" 1 '' "${REAL[@]}" -- alice
run "inner space, trailing tab, UTF-8" 0 'p\xc3\xa4 ss\t\n' "${REAL[@]}" -- dave
run "trailing tab not trimmed" 1 'p\xc3\xa4 ss\n' "${REAL[@]}" -- dave
run "echo-on prompt answered" 0 'echo-pw\n' "${REAL[@]}" VESK_UNLOCK_PAM_SERVICE=echo-on -- erin
run "echo-on prompt, wrong" 1 'nope\n' "${REAL[@]}" VESK_UNLOCK_PAM_SERVICE=echo-on -- erin
# pam_chatty never frees the response arrays it is given (a leak in the test
# module: Linux-PAM's own pam_info and pam_error, which pam_matrix's verbose
# option uses, free them), so leak detection is off for these two cases in a
# sanitizer build.
NO_LEAK_CHECK="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
run "info and error messages" 0 'chatty-pw\n' "${REAL[@]}" "$NO_LEAK_CHECK" VESK_UNLOCK_PAM_SERVICE=chatty -- chris
run "info and error messages, wrong" 1 'nope\n' "${REAL[@]}" "$NO_LEAK_CHECK" VESK_UNLOCK_PAM_SERVICE=chatty -- chris
run "service from VESK_UNLOCK_PAM_SERVICE" 1 'secret\n' "${REAL[@]}" VESK_UNLOCK_PAM_SERVICE=echo-on -- alice
run "service not UTF-8 takes the default" 0 'secret\n' "${REAL[@]}" $'VESK_UNLOCK_PAM_SERVICE=\xff' -- alice
# The empty service has no file of its own, so PAM configures it from "other";
# carol's entry names the empty service and passes the account check, oscar's
# names "other" and fails it: PAM_SERVICE was the empty string, not the
# default "vesk-unlock" (where carol is unknown) nor "other".
run "empty service name is used" 0 'empty-pw\n' "${REAL[@]}" VESK_UNLOCK_PAM_SERVICE= -- carol
run "empty service name is not 'other'" 1 'empty-pw\n' "${REAL[@]}" VESK_UNLOCK_PAM_SERVICE= -- oscar
run "default service without empty setting" 1 'empty-pw\n' "${REAL[@]}" -- carol
run "user from USER without argument" 0 'secret\n' "${REAL[@]}" USER=alice
run "argument of only spaces uses USER" 0 'secret\n' "${REAL[@]}" USER=alice -- '   '
run "empty argument uses USER" 0 'secret\n' "${REAL[@]}" USER=alice -- ''
run "argument wins over USER" 1 'secret\n' "${REAL[@]}" USER=alice -- bob
run "no argument, USER unset: empty user" 1 'secret\n' "${REAL[@]}"
run "invalid UTF-8 on stdin" 2 '\xff\n' "${REAL[@]}" -- alice
run "NUL in the password" 1 'sec\x00ret\n' "${REAL[@]}" -- alice

# The packaged service file, with stand-ins for the files it includes. Linux-PAM
# looks for included files in /etc/pam.d even under pam_wrapper, so the
# includes are pointed at the stand-ins by absolute path.
PACKAGED="$TMP/pam.d-packaged"
mkdir -p "$PACKAGED"
sed -E "s#^(auth|account)([[:space:]]+include[[:space:]]+)(common-[a-z]+)[[:space:]]*\$#\1\2$PACKAGED/\3#" \
  "${VESK_SOURCE_DIR:-$(dirname "$0")/../..}/packaging/pam.d/vesk-unlock" >"$PACKAGED/vesk-unlock"
if [[ $(grep -c "include[[:space:]]*$PACKAGED/common-" "$PACKAGED/vesk-unlock") != 2 ]]; then
  fail "packaged service file" "expected auth and account lines including common-auth and common-account"
fi
printf 'auth     required %s passdb=%s\n' "$MATRIX" "$PASSDB" >"$PACKAGED/common-auth"
printf 'account  required %s passdb=%s\n' "$MATRIX" "$PASSDB" >"$PACKAGED/common-account"
PACKAGED_ENV=(VESK_PAM_LIB="$WRAPPER" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$PACKAGED"
              PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1)
run "packaged service file, right password" 0 'secret\n' "${PACKAGED_ENV[@]}" -- alice
run "packaged service file, wrong password" 1 'wrong\n' "${PACKAGED_ENV[@]}" -- alice
run "packaged service file, account rejected" 1 'hunter2\n' "${PACKAGED_ENV[@]}" -- bob

# --- loading the library ------------------------------------------------------------
run "library without pam_acct_mgmt" 2 'secret\n' VESK_PAM_LIB="$FAKE_NO_ACCT" FAKE_PAM_LOG="$LOG" -- alice
if [[ -s $LOG ]]; then PASS=$((PASS - 1)); fail "library without pam_acct_mgmt" "PAM was started"; fi
run "missing library" 2 'secret\n' VESK_PAM_LIB="$TMP/no-such-libpam.so" -- alice
run "missing library by soname" 2 'secret\n' VESK_PAM_LIB=libvesk-no-such-pam.so.0 -- alice
run "not a library" 2 'secret\n' VESK_PAM_LIB="$PASSDB" -- alice
run "empty library name" 2 'secret\n' VESK_PAM_LIB= -- alice
run "invalid UTF-8 before loading" 2 '\xff' VESK_PAM_LIB="$TMP/no-such-libpam.so" -- alice
run "NUL in password, missing library" 2 'sec\x00ret\n' VESK_PAM_LIB="$TMP/no-such-libpam.so" -- alice

# --- what vesk-unlock hands to PAM, through the fake library -------------------------
run_fake "transaction" 0 "$(fake_log vesk-unlock alice secret 0 acct)" 'secret\n' -- alice
run_fake "authentication fails" 1 "$(fake_log vesk-unlock alice secret 7)" 'secret\n' FAKE_PAM_AUTH=7 -- alice
run_fake "account check fails" 1 "$(fake_log vesk-unlock alice secret 0 acct)" 'secret\n' FAKE_PAM_ACCT=13 -- alice
run_fake "pam_start fails" 2 "start [vesk-unlock] [alice]" 'secret\n' FAKE_PAM_START=fail -- alice
run_fake "pam_start gives no handle" 2 "start [vesk-unlock] [alice]" 'secret\n' FAKE_PAM_START=null -- alice
run_fake "empty service name" 0 "$(fake_log '' alice secret 0 acct)" 'secret\n' VESK_UNLOCK_PAM_SERVICE= -- alice
run_fake "service name" 0 "$(fake_log 'screen lock' alice secret 0 acct)" 'secret\n' 'VESK_UNLOCK_PAM_SERVICE=screen lock' -- alice
run_fake "service not UTF-8" 0 "$(fake_log vesk-unlock alice secret 0 acct)" 'secret\n' $'VESK_UNLOCK_PAM_SERVICE=a\xc0\xafb' -- alice
run_fake "no argument, USER unset" 0 "$(fake_log vesk-unlock '' secret 0 acct)" 'secret\n'
run_fake "spaces argument, USER unset" 0 "$(fake_log vesk-unlock '' secret 0 acct)" 'secret\n' -- '   '
run_fake "USER not UTF-8" 0 "$(fake_log vesk-unlock '' secret 0 acct)" 'secret\n' $'USER=al\xffice'
run_fake "USER" 0 "$(fake_log vesk-unlock 'al ice' secret 0 acct)" 'secret\n' 'USER=al ice'
run_fake "empty USER" 0 "$(fake_log vesk-unlock '' secret 0 acct)" 'secret\n' USER= -- ''
run_fake "whitespace argument" 0 "$(fake_log vesk-unlock alice secret 0 acct)" 'secret\n' USER=alice -- $' \t\n\v\f\r'
run_fake "Unicode white space argument" 0 "$(fake_log vesk-unlock alice secret 0 acct)" 'secret\n' USER=alice -- $'\xc2\xa0\xe3\x80\x80\xe2\x80\x83\xc2\x85'
run_fake "argument used exactly" 0 "$(fake_log vesk-unlock ' bob ' secret 0 acct)" 'secret\n' USER=alice -- ' bob '
run_fake "argument not UTF-8 used" 0 "$(fake_log vesk-unlock $'b\xffb' secret 0 acct)" 'secret\n' USER=alice -- $'b\xffb'
run_fake "only first of several arguments" 0 "$(fake_log vesk-unlock bob secret 0 acct)" 'secret\n' -- bob carol
run_fake "password bytes kept" 0 "$(fake_log vesk-unlock alice $'  p\xc3\xa4 \\x09s\xf0\x9f\x94\x91 ' 0 acct)" '  p\xc3\xa4 \ts\xf0\x9f\x94\x91 \r\n' -- alice
run_fake "empty input" 0 "$(fake_log vesk-unlock alice '' 0 acct)" '' -- alice
run_fake "empty line" 0 "$(fake_log vesk-unlock alice '' 0 acct)" '\r\n' -- alice
run_fake "first line only" 0 "$(fake_log vesk-unlock alice one 0 acct)" 'one\ntwo\n\xff\n' -- alice
run_fake "NUL in password" 1 "" 'a\x00b\n' -- alice
long=$(printf 'x%.0s' {1..5000})
run_fake "long password" 0 "$(fake_log vesk-unlock alice "$long" 0 acct)" "$long\n" -- alice

# Invalid UTF-8 on standard input, and reading that fails: status 2, PAM is
# never started.
for bad in '\xff' '\x80' 'ab\xc3' '\xc0\xaf' '\xc1\xbf' '\xe0\x80\xaf' '\xed\xa0\x80' '\xed\xbf\xbf' \
           '\xf0\x82\x82\xac' '\xf4\x90\x80\x80' '\xf5\x80\x80\x80' '\xe2\x82\n' 'ok\xfe\n'; do
  run_fake "invalid UTF-8 $bad" 2 "" "$bad" -- alice
done
run_fake "valid UTF-8 edges" 0 "$(fake_log vesk-unlock alice $'\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf' 0 acct)" \
  '\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\n' -- alice
run_fake "reading fails (a directory)" 2 "" @dir -- alice
run_fake "reading fails (no stdin)" 2 "" @closed -- alice

echo "unlock: $PASS passed, $FAIL failed"
((FAIL == 0))
