#!/usr/bin/env bash
# Real programs launched by the built launcher, each packaged by a small
# manifest in tests/fixtures/gallery: a Python script that writes to its
# HOME and reads the file it was granted; curl reaching the test's own web
# server through the egress gate, granted by the host's exact name; vim in
# tmux editing a granted file; the Python prompt in tmux surviving Ctrl-C
# and running its own SIGTERM handler; on a headless weston,
# weston-simple-shm and weston-terminal started by `exec` of installed
# packages, their windows found on screenshots of the compositor (kept in
# the build tree, tests/gallery/*.png).
source "$(dirname "$0")/sandbox.bash"
source "$(dirname "$SCRIPT")/gallery.bash"

for tool in /usr/bin/python3 /usr/bin/curl /usr/bin/vim.basic /usr/bin/tmux /usr/bin/weston; do
  [ -x "$tool" ] || { fail "$tool is needed (scripts/install-deps)"; finish; }
done
ensure_runtime_dir
ARTIFACTS="$VESK_BUILD_DIR/tests/gallery"
mkdir -p "$ARTIFACTS"

# wait_until SECONDS CMD...: runs CMD every 50 ms until it succeeds; false
# when it never did within SECONDS.
wait_until() {
  local tries=$(($1 * 20))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# --- a Python script: its HOME and a granted file -------------------------------
gallery_package notes
printf 'from the granted file\nsecond line\n' >"$SCRATCH/granted.txt"
capabilities org.test.Notes "$GALLERY/notes/grants" "$(grant_record org.test.Notes "$SCRATCH/granted.txt" Read)" \
  >"$SCRATCH/notes.json"
notes() {
  launch SPDLOG_LEVEL=warn run --manifest "$SCRATCH/notes/manifest.toml" --payload-root "$SCRATCH/notes" \
    --capabilities "$SCRATCH/notes.json" --open "$SCRATCH/granted.txt"
}
notes
expect_status "python script" 0
expect_eq "python script: what it printed" "$OUT" "from the granted file"
notes
expect_status "python script, again" 0
expect_eq "python script: its HOME keeps its state" "$(cat "$(app_dir org.test.Notes)/notes.txt")" \
  $'from the granted file\nfrom the granted file'

# --- curl through the egress gate ---------------------------------------------
mkdir -p "$SCRATCH/www"
echo "served by the test" >"$SCRATCH/www/page.txt"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$SCRATCH/www" >"$SCRATCH/www.out" 2>/dev/null &
at_exit "kill $! 2>/dev/null"
www_port() { WWW_PORT="$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\) .*/\1/p' "$SCRATCH/www.out")"; [ -n "$WWW_PORT" ]; }
wait_until 10 www_port || { fail "the web server did not start"; finish; }
gallery_package curl
# The server's host is granted by its exact name; its address is not.
capabilities org.test.Curl "$GALLERY/curl/grants" "$(host_grant org.test.Curl localhost)" >"$SCRATCH/curl.json"
curl_app() {
  launch run --service --manifest "$SCRATCH/curl/manifest.toml" --payload-root "$SCRATCH/curl" \
    --capabilities "$SCRATCH/curl.json" -- -sS --max-time 20 -f "$@"
}
curl_app "http://localhost:$WWW_PORT/page.txt"
expect_status "curl" 0
expect_contains "curl: the page" "$OUT" "served by the test"
expect_contains "curl: through the gate" "$OUT" "INFO launcher::netgate: egress allowed host=localhost port=$WWW_PORT"
curl_app "http://127.0.0.1:$WWW_PORT/page.txt"
[ "$STATUS" -ne 0 ] || fail "curl: the address, never granted, was reached"
expect_not_contains "curl: the address" "$OUT" "served by the test"

# --- programs in a terminal -------------------------------------------------------
TMUX_SOCKET="$SCRATCH/tmux.sock"
at_exit "tmux -S '$TMUX_SOCKET' kill-server 2>/dev/null"
pane() { tmux -S "$TMUX_SOCKET" capture-pane -p -t "$1"; }
pane_shows() { pane "$1" | grep -qF -- "$2"; }
pane_line() { pane "$1" | grep -qxF -- "$2"; }
keys() { tmux -S "$TMUX_SOCKET" send-keys -t "$@"; }

# in_terminal NAME MANIFEST-DIR [OPTION...]: runs the launcher in a tmux
# window NAME as a terminal user would (its output on the terminal, its
# diagnostics in $SCRATCH/NAME.err); its pid goes into $SCRATCH/NAME.pid and
# its status into $SCRATCH/NAME.status when it ends.
in_terminal() {
  local name="$1" dir="$2"
  shift 2
  local runner="$SCRATCH/$name.run"
  {
    echo '#!/bin/bash'
    printf 'sh -c %q' "echo \$\$ >$SCRATCH/$name.pid; exec \"\$@\" 2>$SCRATCH/$name.err"
    printf ' %q' sh env -i "${BASE_ENV[@]}" TERM=screen SPDLOG_LEVEL=warn "$L" run \
      --manifest "$SCRATCH/$dir/manifest.toml" --payload-root "$SCRATCH/$dir" "$@"
    printf '\necho $? >%q\nsleep 600\n' "$SCRATCH/$name.status"
  } >"$runner"
  chmod +x "$runner"
  if tmux -S "$TMUX_SOCKET" has-session 2>/dev/null; then
    tmux -S "$TMUX_SOCKET" new-window -d -n "$name" "$runner"
  else
    tmux -S "$TMUX_SOCKET" new-session -d -x 100 -y 30 -n "$name" "$runner"
  fi
}
ended() { [ -s "$SCRATCH/$1.status" ]; }

# vim edits a granted file: keys typed, the screen read, the file checked.
gallery_package vim
printf 'first line\n' >"$SCRATCH/doc.txt"
capabilities org.test.Vim "$GALLERY/vim/grants" "$(grant_record org.test.Vim "$SCRATCH/doc.txt" Write)" \
  >"$SCRATCH/vim.json"
in_terminal vim vim --capabilities "$SCRATCH/vim.json" --open "$SCRATCH/doc.txt"
wait_until 20 pane_shows vim "first line" || fail "vim: the document is not on the screen: $(pane vim)"
wait_until 5 pane_shows vim "doc.txt" || fail "vim: no status line naming the file: $(pane vim)"
keys vim G o "typed in vim" Escape ":wq" Enter
wait_until 20 ended vim || fail "vim: did not end after :wq ($(pane vim))"
expect_eq "vim: status" "$(cat "$SCRATCH/vim.status")" 0
expect_eq "vim: the file" "$(cat "$SCRATCH/doc.txt")" $'first line\ntyped in vim'
expect_not_contains "vim: no warnings" "$(cat "$SCRATCH/vim.err")" "Vim: Warning"

# The Python prompt: Ctrl-C interrupts the running line and the next line
# runs; SIGTERM to the launcher runs the handler the user typed.
gallery_package repl
capabilities org.test.Repl "$GALLERY/repl/grants" >"$SCRATCH/repl.json"
in_terminal repl repl --capabilities "$SCRATCH/repl.json"
wait_until 20 pane_shows repl ">>>" || fail "python prompt: no prompt: $(pane repl) $(cat "$SCRATCH/repl.err")"
keys repl "import os, signal, sys, time" Enter
keys repl "time.sleep(60)" Enter
sleep 0.5
keys repl C-c
# (The traceback goes to standard error, which the runner keeps in a file.)
has_interrupt() { grep -q "^KeyboardInterrupt" "$SCRATCH/repl.err"; }
wait_until 10 has_interrupt || fail "python prompt: Ctrl-C did not interrupt: $(pane repl)"
keys repl "print(6 * 7)" Enter
wait_until 10 pane_line repl 42 || fail "python prompt: the line after Ctrl-C did not run: $(pane repl)"
keys repl 'signal.signal(signal.SIGTERM, lambda s, f: (open(os.environ["HOME"] + "/bye", "w").write("handled"), sys.exit(9)))' Enter
keys repl "print('handler', 'set')" Enter
wait_until 10 pane_shows repl "handler set" || fail "python prompt: the handler line did not run: $(pane repl)"
kill -TERM "$(cat "$SCRATCH/repl.pid")"
wait_until 20 ended repl || fail "python prompt: still running after SIGTERM: $(pane repl)"
expect_eq "python prompt: status" "$(cat "$SCRATCH/repl.status")" 9
expect_eq "python prompt: its handler" "$(cat "$(app_dir org.test.Repl)/bye" 2>/dev/null)" "handled"

# --- on a headless Wayland compositor ---------------------------------------------
WRT="$SCRATCH/wayland"
mkdir -p -m 700 "$WRT"
printf '[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff205080\nlocking=false\nstartup-animation=none\n' \
  >"$SCRATCH/weston.ini"
XDG_RUNTIME_DIR="$WRT" weston --backend=headless-backend.so --use-pixman --socket=wayland-gallery --idle-time=0 \
  --debug --width=800 --height=600 --config="$SCRATCH/weston.ini" >"$SCRATCH/weston.log" 2>&1 &
at_exit "kill $! 2>/dev/null"
SOCKET="$WRT/wayland-gallery"
wait_until 20 test -S "$SOCKET" || { fail "weston did not start: $(cat "$SCRATCH/weston.log")"; finish; }

# screenshot NAME: the compositor's screen as $ARTIFACTS/NAME.png.
screenshot() {
  local dir="$SCRATCH/shot-$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && XDG_RUNTIME_DIR="$WRT" WAYLAND_DISPLAY=wayland-gallery weston-screenshooter) &&
    mv "$dir"/*.png "$ARTIFACTS/$1.png"
}
# changed NAME: the screen differs from the empty desktop (cheap byte compare).
changed() { screenshot "$1" && ! cmp -s "$ARTIFACTS/desktop.png" "$ARTIFACTS/$1.png"; }
# window_box NAME: "COUNT X0 Y0 X1 Y1" of the pixels that differ from the empty desktop.
window_box() { /usr/bin/python3 "$(dirname "$SCRIPT")/png_diff.py" "$ARTIFACTS/desktop.png" "$ARTIFACTS/$1.png"; }
# The desktop is drawn once its shell client has started: its background
# colour (weston.ini) in the bottom right corner.
desktop_drawn() {
  screenshot desktop && [ "$(/usr/bin/python3 "$(dirname "$SCRIPT")/png_diff.py" --at 799 599 \
    "$ARTIFACTS/desktop.png")" = 205080 ]
}
wait_until 20 desktop_drawn || { fail "no screenshot of the empty desktop"; finish; }

# Installed packages: the registry entries vesk-install would write, and the
# programs copied into their payloads.
APPS="$SCRATCH/apps"
mkdir -p "$APPS"
for pair in weston-shm:weston-simple-shm weston-terminal:weston-terminal; do
  dir="${pair%%:*}"
  gallery_package "$dir"
  mkdir -p "$SCRATCH/$dir/bin"
  cp "/usr/bin/${pair#*:}" "$SCRATCH/$dir/bin/"
  id="$(sed -n 's/^package_id = "\(.*\)"$/\1/p' "$SCRATCH/$dir/manifest.toml")"
  printf '[[entry]]\nid = "%s"\nmanifest_path = "%s"\npayload_root = "%s"\n' \
    "$id" "$SCRATCH/$dir/manifest.toml" "$SCRATCH/$dir" >>"$APPS/registry.toml"
done
exec_app() {  # LOGNAME ID [OPTION...]: `exec` of an installed package in the background; its pid in APP_PID
  local log="$1" id="$2"
  shift 2
  env -i "${BASE_ENV[@]}" "VESK_APPS_DATA_DIR=$APPS" SPDLOG_LEVEL=warn "$L" exec --package "$id" \
    --wayland-socket "$SOCKET" "$@" >"$SCRATCH/$log.out" 2>"$SCRATCH/$log.err" &
  APP_PID=$!
}
# stop_app NAME: SIGTERM to the launcher, passed on to the app (which has no
# handler of its own: killed by a signal, status 1).
stop_app() {
  kill -TERM "$APP_PID"
  wait "$APP_PID"
  expect_eq "$1: status after SIGTERM" "$?" 1
}

exec_app simple-shm org.test.WestonShm
wait_until 20 changed simple-shm || fail "weston-simple-shm: no window appeared ($(cat "$SCRATCH/simple-shm.err"))"
read -r count x0 y0 x1 y1 <<<"$(window_box simple-shm)"
# Its window is 250 by 250 pixels, all of them drawn.
expect_eq "weston-simple-shm: window size" "$((x1 - x0 + 1))x$((y1 - y0 + 1))" "250x250"
[ "${count:-0}" -ge 60000 ] || fail "weston-simple-shm: only ${count:-0} pixels of its window differ"
stop_app weston-simple-shm

wait_until 10 eval '! changed after-shm' || fail "weston-simple-shm: its window stayed after it ended"
# weston-terminal reads beyond the fixed profile (its grants file); `exec`
# takes the capability file where the launcher offers it, and `run` of the
# same installed manifest and payload stands in where it does not yet.
capabilities org.test.WestonTerminal "$GALLERY/weston-terminal/grants" >"$SCRATCH/terminal.json"
if "$L" exec --help | grep -q -- '--capabilities'; then
  exec_app terminal org.test.WestonTerminal --capabilities "$SCRATCH/terminal.json"
else
  echo "NOTE: exec has no --capabilities yet; weston-terminal is started by run of its installed manifest"
  env -i "${BASE_ENV[@]}" SPDLOG_LEVEL=warn "$L" run --manifest "$SCRATCH/weston-terminal/manifest.toml" \
    --payload-root "$SCRATCH/weston-terminal" --capabilities "$SCRATCH/terminal.json" \
    --wayland-socket "$SOCKET" >"$SCRATCH/terminal.out" 2>"$SCRATCH/terminal.err" &
  APP_PID=$!
fi
wait_until 20 changed terminal || fail "weston-terminal: no window appeared ($(cat "$SCRATCH/terminal.err"))"
sleep 0.5  # its first frame may be followed by the prompt
screenshot terminal
read -r count x0 y0 x1 y1 <<<"$(window_box terminal)"
# A window of many lines and columns (with its title bar), mostly drawn over.
[ "$((x1 - x0 + 1))" -ge 400 ] && [ "$((y1 - y0 + 1))" -ge 300 ] ||
  fail "weston-terminal: its window spans only ($x0,$y0)-($x1,$y1)"
[ "${count:-0}" -ge 100000 ] || fail "weston-terminal: only ${count:-0} pixels differ"
kill -0 "$APP_PID" 2>/dev/null || fail "weston-terminal: it ended by itself ($(cat "$SCRATCH/terminal.err"))"
stop_app weston-terminal

finish
