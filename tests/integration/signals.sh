#!/usr/bin/env bash
# Signals while the app runs, seen from the app's side: a Python program
# (tests/fixtures/gallery/signals) writes down every signal it gets. SIGTERM,
# SIGHUP, SIGUSR1 and SIGUSR2 sent to the launcher reach the app's own
# handlers, and the launcher exits with the app's status; SIGINT and SIGQUIT
# sent to the whole process group, as a terminal does, reach the app and
# leave the launcher and bwrap running; an app that does not end after
# SIGTERM is stopped with its whole sandbox 10 s later; the gate, the
# portal proxy and the broker of a launch ended by SIGTERM are stopped and
# their sockets removed as after a normal exit, and the egress relay is not
# ended by a signal passed on to the app. The same for run-host.
# Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"
source "$(dirname "$SCRIPT")/gallery.bash"
[ -x /usr/bin/python3 ] || { fail "python3 is needed (scripts/install-deps)"; finish; }
ensure_runtime_dir

APP=org.test.Signals
gallery_package signals
capabilities "$APP" "$GALLERY/signals/grants" >"$SCRATCH/signals.json"
NOTES="$(app_dir "$APP")/signals"

# start_app [NAME=VALUE...] MODE [OPTION...]: starts the launcher in the
# background in a session and process group of its own (its pid in LPID, the
# group's id too), with default signal dispositions as in a terminal, and
# waits until the app's handlers are in place.
start_app() {
  local vars=()
  while [ $# -gt 0 ] && [[ "$1" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    vars+=("$1")
    shift
  done
  local mode="$1"
  shift
  rm -f "$NOTES"
  setsid env --default-signal env -i "${BASE_ENV[@]}" "${vars[@]}" "$L" run --service \
    --manifest "$SCRATCH/signals/manifest.toml" --payload-root "$SCRATCH/signals" \
    --capabilities "$SCRATCH/signals.json" "$@" -- "$mode" >"$SCRATCH/out" 2>"$SCRATCH/err" &
  LPID=$!
  wait_note ready || fail "$mode: the app did not start ($(cat "$SCRATCH/err"))"
}

# wait_note LINE: waits (up to 20 s) until the app has written LINE.
wait_note() {
  for _ in $(seq 400); do
    grep -qx -- "$1" "$NOTES" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# finish_app NAME EXPECTED-STATUS EXPECTED-NOTES: waits for the launcher and
# checks its status and what the app wrote.
finish_app() {
  wait "$LPID"
  STATUS=$?
  ERR="$(cat "$SCRATCH/err")"
  OUT="$(cat "$SCRATCH/out")"
  expect_status "$1" "$2"
  expect_eq "$1: the app's handler" "$(tr '\n' ' ' <"$NOTES" 2>/dev/null)" "$3"
  # Nothing of the launch is left running in its session (bwrap leaves its
  # sandbox's init for the system to reap: zombies do not count).
  # An init that is still being torn down gets a moment.
  local left
  for _ in $(seq 40); do
    left="$(ps -o pid=,stat=,args= -s "$LPID" | awk '$2 !~ /^Z/')"
    [ -z "$left" ] && break
    sleep 0.05
  done
  [ -z "$left" ] || fail "$1: processes left behind: $left"
}

# --- signals sent to the launcher alone ---------------------------------------
start_app exit
kill -TERM "$LPID"
finish_app "SIGTERM" 55 "ready SIGTERM "
expect_contains "SIGTERM" "$OUT" "INFO launcher::run: passed a signal on to the app signal=SIGTERM"

start_app exit
kill -HUP "$LPID"
finish_app "SIGHUP" 41 "ready SIGHUP "

start_app exit
kill -USR1 "$LPID"
wait_note SIGUSR1 || fail "SIGUSR1 did not arrive"
kill -USR2 "$LPID"
wait_note SIGUSR2 || fail "SIGUSR2 did not arrive"
kill -TERM "$LPID"
finish_app "SIGUSR1, SIGUSR2, SIGTERM" 55 "ready SIGUSR1 SIGUSR2 SIGTERM "

# --- a terminal's Ctrl-C and Ctrl-\ go to the whole group ---------------------
start_app exit
kill -INT -- "-$LPID"
wait_note SIGINT || fail "SIGINT to the group did not reach the app"
kill -QUIT -- "-$LPID"
wait_note SIGQUIT || fail "SIGQUIT to the group did not reach the app"
kill -0 "$LPID" 2>/dev/null || fail "the launcher died of SIGINT or SIGQUIT"
kill -TERM "$LPID"
finish_app "SIGINT and SIGQUIT to the group" 55 "ready SIGINT SIGQUIT SIGTERM "

# --- an app that does not end is stopped with its sandbox ---------------------
start_app stay
kill -TERM "$LPID"
finish_app "SIGTERM to an app that stays" 1 "ready SIGTERM "
expect_contains "stopped after the grace" "$OUT" \
  "WARN launcher::run: the app did not end after the signal; stopping the sandbox grace_ms=10000"

# --- the owners of a launch ended by SIGTERM ----------------------------------
# The gate (a granted host), the portal proxy (a "via-host" portal on a
# private bus) and the signing broker (an identity record) all run.
RT="$SCRATCH/rt"
mkdir -p -m 700 "$RT"
BUS="$(XDG_RUNTIME_DIR="$RT" dbus-daemon --session --print-address=1 --print-pid=1 --fork)"
at_exit "kill $(tail -n1 <<<"$BUS") 2>/dev/null"
FIXTURE="$VESK_BUILD_DIR/tests/tools/vesk-identity-fixture"
mkdir -p "$HOST_HOME/.config/vesk/identity"
(umask 077 && "$FIXTURE" single 17 "Signal User" >"$HOST_HOME/.config/vesk/identity/primary.json") ||
  fail "could not make an identity record"
printf '[sandbox.net]\nmode = "off"\n[sandbox.portals]\n"org.freedesktop.portal.FileChooser" = "via-host"\n' \
  >>"$SCRATCH/signals/manifest.toml"
capabilities "$APP" "$GALLERY/signals/grants" \
  "$(host_grant "$APP" localhost)" \
  >"$SCRATCH/signals.json"
start_app "DBUS_SESSION_BUS_ADDRESS=$(head -n1 <<<"$BUS")" exit
expect_contains "owners: gate" "$(cat "$SCRATCH/out")" "egress gate listening"
expect_contains "owners: proxy" "$(cat "$SCRATCH/out")" "xdg-dbus-proxy spawned for portal access"
gate_socket="/run/user/$(id -u)/vesk/net/$LPID.sock"
proxy_socket="$(sed -n 's/^INFO launcher::run: xdg-dbus-proxy spawned for portal access .* socket=\(.*\)$/\1/p' \
  "$SCRATCH/out")"
[ -S "$gate_socket" ] || fail "owners: no gate socket at $gate_socket"
[ -n "$proxy_socket" ] && [ -S "$proxy_socket" ] || fail "owners: no proxy socket [$proxy_socket]"
# The egress relay runs beside the app as a child of the sandbox's init, so
# it gets what is passed on too: SIGUSR1 must not end it (its default would).
relays() { ps -o stat=,args= -s "$LPID" | awk '$1 !~ /^Z/ && $2 == "/vesk-launcher" && $3 == "__sandbox-exec"' | wc -l; }
before="$(relays)"
[ "$before" -gt 0 ] || fail "owners: no egress relay process runs"
kill -USR1 "$LPID"
wait_note SIGUSR1 || fail "owners: SIGUSR1 did not arrive"
sleep 0.2
expect_eq "owners: the relay outlives a SIGUSR1" "$(relays)" "$before"
kill -TERM "$LPID"
finish_app "owners" 55 "ready SIGUSR1 SIGTERM "
[ -e "$gate_socket" ] && fail "owners: the gate socket is left behind"
[ -n "$proxy_socket" ] && [ -e "$proxy_socket" ] && fail "owners: the proxy socket is left behind"
[ -n "$proxy_socket" ] && pgrep -f -- "$proxy_socket" >/dev/null && fail "owners: the proxy still runs"

# --- run-host: the host app is in a session of its own ------------------------
# The terminal's signals do not reach it there, so the launcher passes on
# SIGINT too.
mkdir -p "$SCRATCH/xdg/applications"
printf '[Desktop Entry]\nType=Application\nName=Signals\nExec=/usr/bin/python3 %s exit\n' \
  "$SCRATCH/signals/bin/sigapp" >"$SCRATCH/xdg/applications/org.test.Signals.desktop"
NOTES="$HOST_HOME/signals"
start_host() {
  rm -f "$NOTES"
  setsid env --default-signal env -i "${BASE_ENV[@]}" "XDG_DATA_DIRS=$SCRATCH/xdg" "$L" run-host \
    --desktop-id org.test.Signals >"$SCRATCH/out" 2>"$SCRATCH/err" &
  LPID=$!
  wait_note ready || fail "run-host: the app did not start ($(cat "$SCRATCH/err"))"
}
start_host
kill -INT "$LPID"
wait_note SIGINT || fail "run-host: SIGINT was not passed on"
kill -USR2 "$LPID"
wait_note SIGUSR2 || fail "run-host: SIGUSR2 was not passed on"
kill -TERM "$LPID"
finish_app "run-host" 55 "ready SIGINT SIGUSR2 SIGTERM "

run_again_unprivileged
finish
