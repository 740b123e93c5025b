#!/usr/bin/env bash
# run-host of the built launcher against fixture desktop files in a private
# XDG data home and data directory: the dry-run listing, a real child (its
# session, standard input, descriptors, arguments and exact environment),
# exit statuses, every refusal, and the guards against file names that would
# become shell code, directories relative to the working directory and a
# FIFO in a search directory.
source "$(dirname "$0")/common.bash"

REPORT="${VESK_BUILD_DIR}/tests/tools/vesk-host-report"
[ -x "$REPORT" ] || { echo "FAIL: $REPORT is not built" >&2; exit 1; }

T="$SCRATCH"
DATA="$T/data/applications"
SYS="$T/sys/applications"
mkdir -p "$DATA" "$SYS" "$T/home" "$T/work"

desktop() {  # FILE, then the lines after [Desktop Entry]
  local file="$1"
  shift
  mkdir -p "$(dirname "$file")"
  { echo "[Desktop Entry]"; printf '%s\n' "$@"; } >"$file"
}

desktop "$SYS/org.vesk.test.Report.desktop" Type=Application "Name=Report" "Name[de]=Bericht" \
  "Exec=$REPORT --file=%f %U" StartupWMClass=ReportClass Icon=report
desktop "$SYS/tools/nested.desktop" Type=Application Name=Nested "Exec=$REPORT nested"
desktop "$SYS/status.desktop" Type=Application Name=Status 'Exec=sh -c "exit 7"'
desktop "$SYS/killed.desktop" Type=Application Name=Killed 'Exec=sh -c "kill -KILL $$"'
desktop "$SYS/terminal.desktop" Type=Application Name=Top Exec=top Terminal=true
desktop "$SYS/link.desktop" Type=Link Name=Web URL=https://example.org/
desktop "$SYS/unterminated.desktop" Type=Application Name=Broken 'Exec=app "open'
desktop "$SYS/shadowed.desktop" Type=Application Name=System "Exec=$REPORT system"
desktop "$DATA/shadowed.desktop" Type=Application Name=Mine "Exec=$REPORT mine" NoDisplay=true
# A file name handed to sh -c in each quoting context of the inner command.
desktop "$SYS/inject-bare.desktop" Type=Application Name=Inject \
  "Exec=sh -c \"printf '%%s\\\\n' %f >$T/opened\""
desktop "$SYS/inject-single.desktop" Type=Application Name=Inject \
  "Exec=sh -c \"printf '%%s\\\\n' '%f' >$T/opened\""
desktop "$SYS/inject-double.desktop" Type=Application Name=Inject \
  "Exec=sh -c \"printf '%%s' \\\"%f\\\" >$T/opened\""
desktop "$T/home/.local/share/flatpak/exports/share/applications/org.vesk.test.Flat.desktop" \
  Type=Application Name=Flat "Exec=$REPORT flat"

# The launcher's environment: the session plus variables that must not reach the child.
HOST_ENV=(env -i "HOME=$T/home" USER=u PATH=/usr/bin:/bin LANG=de_DE.UTF-8 "XDG_DATA_HOME=$T/data"
  "XDG_DATA_DIRS=$T/sys" XDG_RUNTIME_DIR=/run/user/4242 DISPLAY=:9 XAUTHORITY=/x WAYLAND_DISPLAY=wayland-9
  VESK_WORKSPACE_ID=room VESK_NET_GATE=1 LD_PRELOAD=/nonexistent.so SSH_AUTH_SOCK=/tmp/agent)

# run_launcher CMD...: run_capture, less the complaint about the missing
# preload object with which the loader of a dynamically linked launcher (the
# sanitizer build's) starts the launcher's own stderr. Whether LD_PRELOAD
# reaches the child is checked on the child's own environment listing.
LOADER_COMPLAINT=""
if LC_ALL=C readelf -l "$L" | grep -q 'Requesting program interpreter'; then
  LOADER_COMPLAINT="ERROR: ld.so: object '/nonexistent.so' from LD_PRELOAD cannot be preloaded (cannot open shared object file): ignored."
fi
run_launcher() {
  run_capture "$@"
  if [ -n "$LOADER_COMPLAINT" ] && [[ "$ERR" == "$LOADER_COMPLAINT"* ]]; then
    ERR="${ERR#"$LOADER_COMPLAINT"}"
    ERR="${ERR#$'\n'}"
  fi
}

# --- dry run ---------------------------------------------------------------
run_launcher "${HOST_ENV[@]}" VESK_HOST_ACTIVATION_TOKEN=tok-123 "$L" run-host --desktop-id org.vesk.test.Report \
  --dry-run --wayland-socket /run/user/1000/wayland-1 --open "/tmp/a b.txt" --x11-display :5 --x11-authority /xa
expect_status "dry run" 0
expect_eq "dry run stderr" "$ERR" ""
expect_eq "dry run listing" "$OUT" "desktop-id : org.vesk.test.Report
name       : Bericht
source     : System
confined   : false
program    : $REPORT
args       : [\"--file=/tmp/a b.txt\", \"file:///tmp/a%20b.txt\"]
windows    : [\"ReportClass\", \"org.vesk.test.Report\", \"vesk-host-report\"]
env        : DISPLAY=:5
env        : ELECTRON_OZONE_PLATFORM_HINT=auto
env        : HOME=$T/home
env        : LANG=de_DE.UTF-8
env        : PATH=/usr/bin:/bin
env        : USER=u
env        : VESK_HOST_APP=1
env        : WAYLAND_DISPLAY=wayland-1
env        : XAUTHORITY=/xa
env        : XDG_CURRENT_DESKTOP=maredo
env        : XDG_DATA_DIRS=$T/sys
env        : XDG_DATA_HOME=$T/data
env        : XDG_RUNTIME_DIR=/run/user/1000
env        : XDG_SESSION_DESKTOP=maredo
env        : XDG_SESSION_TYPE=wayland
env        : _JAVA_AWT_WM_NONREPARENTING=1"
expect_not_contains "dry run hides the token" "$OUT" "tok-123"

run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id org.vesk.test.Flat --dry-run
expect_status "flatpak export" 0
expect_contains "flatpak export" "$OUT" "source     : Flatpak"
expect_contains "flatpak export" "$OUT" 'windows    : ["org.vesk.test.Flat"]'

run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id tools-nested --dry-run
expect_status "nested id" 0
expect_contains "nested id" "$OUT" 'args       : ["nested"]'

# --- a real run ------------------------------------------------------------
run_launcher "${HOST_ENV[@]}" VESK_HOST_ACTIVATION_TOKEN=tok-123 "$L" run-host --desktop-id org.vesk.test.Report \
  --open-url https://example.org/x --open /tmp/doc.txt 5</dev/null
expect_status "real run" 0
expect_eq "unconfined line" "$ERR" "vesk-launcher: running host application org.vesk.test.Report (System) UNCONFINED — no Vesk sandbox, no workspace room, no per-room state. $REPORT --file=/tmp/doc.txt https://example.org/x"
expect_eq "child report" "$OUT" "session-leader: yes
stdin: /dev/null
fds: 0 1 2 3
arg: --file=/tmp/doc.txt
arg: https://example.org/x
env: ELECTRON_OZONE_PLATFORM_HINT=auto
env: HOME=$T/home
env: LANG=de_DE.UTF-8
env: PATH=/usr/bin:/bin
env: USER=u
env: VESK_HOST_APP=1
env: XDG_ACTIVATION_TOKEN=tok-123
env: XDG_CURRENT_DESKTOP=maredo
env: XDG_DATA_DIRS=$T/sys
env: XDG_DATA_HOME=$T/data
env: XDG_RUNTIME_DIR=/run/user/4242
env: XDG_SESSION_DESKTOP=maredo
env: XDG_SESSION_TYPE=wayland"

run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id status
expect_status "child exit status" 7
run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id killed
expect_status "child killed by a signal" 1

# --- refusals ----------------------------------------------------------------
check_refusal() {  # ID MESSAGE
  run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id "$1"
  expect_status "refusal $1" 2
  expect_eq "refusal $1" "$ERR" "vesk-launcher: $2"
  expect_eq "refusal $1 stdout" "$OUT" ""
}
check_refusal org.vesk.test.Missing "no application on this system has the desktop-file id org.vesk.test.Missing"
check_refusal terminal "terminal asks to be run inside a terminal window (Terminal=true). Vesk does not yet host a terminal for applications it did not package — run it from the Vesk terminal instead."
# The index holds applications only, so a Link entry is not found at all.
check_refusal link "no application on this system has the desktop-file id link"
check_refusal unterminated "unterminated has an unusable Exec= line: Exec value has an unterminated quote"
# The user's copy wins the id even though it hides the application.
check_refusal shadowed "no application on this system has the desktop-file id shadowed"

# --- a downloaded file's name never runs as code inside sh -c ------------------
# Any value in a quoted argument must be plain: a hostile one is refused in
# every quoting context of the inner command, and nothing runs at all.
for id in inject-bare inject-single inject-double; do
  for evil in "q\$(touch $T/pwned)" "a';touch $T/pwned;'" "a\"; touch $T/pwned; \"" "\`touch $T/pwned\`" \
    "a;touch $T/pwned;.txt"; do
    rm -f "$T/opened"
    run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id "$id" --open "$evil"
    expect_status "$id [$evil]" 2
    expect_eq "$id [$evil]" "$ERR" "vesk-launcher: $id has %f inside a quoted argument of its Exec= line, where a \
shell could run the value as code; a value there may hold only letters, digits, spaces and / . _ - + , : @ = % ~"
    [ ! -e "$T/pwned" ] || fail "$id [$evil]: the file name ran as shell code"
    [ ! -e "$T/opened" ] || fail "$id [$evil]: the command ran"
  done
done
# A plain name, letters of any script and spaces included, still opens.
plain="$T/Mes documents/caf\u00e9 menu-1.txt"
plain="$(printf "$plain")"
run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id inject-bare --open "$plain"
expect_status "plain name" 0
expect_eq "plain name" "$(cat "$T/opened" 2>/dev/null)" "$plain"
run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id inject-double --open "$plain"
expect_status "plain name in double quotes" 0
expect_eq "plain name in double quotes" "$(cat "$T/opened" 2>/dev/null)" "'$plain'"

# --- values that would be read as options --------------------------------------
run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id org.vesk.test.Report --dry-run --open -rf
expect_status "file beginning with -" 0
expect_contains "file beginning with -" "$OUT" 'args       : ["--file=./-rf", "file://-rf"]'
run_launcher "${HOST_ENV[@]}" "$L" run-host --desktop-id org.vesk.test.Report --open-url --help
expect_status "URL beginning with -" 2
expect_eq "URL beginning with -" "$ERR" "vesk-launcher: org.vesk.test.Report was given a URL for %U that begins \
with \"-\", which the application would read as an option"
expect_eq "URL beginning with -: nothing runs" "$OUT" ""

# --- no search below the working directory -----------------------------------
desktop "$T/work/applications/planted.desktop" Type=Application Name=Planted "Exec=$REPORT planted"
desktop "$T/work/.local/share/applications/planted2.desktop" Type=Application Name=Planted2 "Exec=$REPORT planted"
for id in planted planted2; do
  run_capture env -C "$T/work" -i PATH=/usr/bin:/bin HOME=. XDG_DATA_HOME= "XDG_DATA_DIRS=:$T/sys" \
    "$L" run-host --desktop-id "$id" --dry-run
  expect_status "relative directories ($id)" 2
  expect_contains "relative directories ($id)" "$ERR" "no application on this system has the desktop-file id $id"
done

# --- a FIFO in a search directory neither blocks nor counts ----------------------
mkfifo "$DATA/fifo.desktop"
run_launcher timeout 20 "${HOST_ENV[@]}" "$L" run-host --desktop-id fifo --dry-run
expect_status "fifo" 2
expect_contains "fifo" "$ERR" "no application on this system has the desktop-file id fifo"

finish
