#!/usr/bin/env bash
# Launches of the probe package under the real bwrap, checked from inside:
# the environment and descriptors the app gets, its per-room state, the
# seccomp filter, exit statuses, what Landlock and the grants let it read,
# write and connect to, the executor switch of run-installed, and links an
# app plants in its own directory. Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

manifest "$SCRATCH/probe.toml" org.test.Probe service
start_host_listener

# --- environment and descriptors ------------------------------------------
# The launcher is started the way the shell starts it: with the registration
# descriptor, a desktop session's variables and some stray descriptors.
service "LANG=C.UTF-8" "LC_ALL=C.UTF-8" "LANGUAGE=" "TERM=xterm-256color" "TZ=UTC" "SPDLOG_LEVEL=info" \
  "USER=someone" "DISPLAY=:7" "XDG_RUNTIME_DIR=$SCRATCH/run" "DBUS_SESSION_BUS_ADDRESS=unix:path=$SCRATCH/bus" \
  "SSH_AUTH_SOCK=$SCRATCH/agent" "XDG_DATA_HOME=" "VESK_INTERNAL_LAUNCH_REGISTRATION_FD=9" \
  "$SCRATCH/probe.toml" -- env fds 9< <(printf x) 5</dev/null 17</dev/null
expect_status "environment launch" 0
actual_env="$(grep '^env ' <<<"$OUT" | LC_ALL=C sort)"
# PWD is bwrap's: the directory it fell back to.
expected_env="$(LC_ALL=C sort <<'ENV'
env PATH: /usr/local/bin:/usr/bin:/bin
env LANG: C.UTF-8
env LC_ALL: C.UTF-8
env TERM: xterm-256color
env TZ: UTC
env SPDLOG_LEVEL: info
env VESK_PACKAGE_ID: org.test.Probe
env VESK_APP_DIR: /run/vesk/app
env HOME: /run/vesk/app
env XDG_DATA_HOME: /run/vesk/app/.local/share
env XDG_STATE_HOME: /run/vesk/app/.local/state
env XDG_CONFIG_HOME: /run/vesk/app/.config
env XDG_CACHE_HOME: /run/vesk/app/.cache
env PWD: /run/vesk/app
ENV
)"
expect_eq "the app's whole environment" "$actual_env" "$expected_env"
expect_probe "stray descriptors stay outside" fds open ""

# --- per-room state -------------------------------------------------------
service "$SCRATCH/probe.toml" -- write:/run/vesk/app/.config/settings write:/tmp/scratch-file
expect_status "first launch" 0
expect_probe "first launch" write /run/vesk/app/.config/settings ok
expect_eq "state lands in the personal room" "$(cat "$(app_dir org.test.Probe)/.config/settings" 2>&1)" "probe"

service "$SCRATCH/probe.toml" -- cat:/run/vesk/app/.config/settings stat:/tmp/scratch-file
expect_probe "second launch sees its state" cat /run/vesk/app/.config/settings "probe|"
expect_probe "/tmp is new on every launch" stat /tmp/scratch-file ENOENT

service "$SCRATCH/probe.toml" --workspace-id " team/alpha " -- env stat:/run/vesk/app/.config/settings \
  write:/run/vesk/app/room-file
expect_status "room launch" 0
expect_probe "room launch" env VESK_WORKSPACE_ID " team/alpha "
expect_probe "a room does not see the personal state" stat /run/vesk/app/.config/settings ENOENT
[ -f "$(app_dir org.test.Probe team_alpha)/room-file" ] || fail "room launch: room-file not in the team_alpha directory"
[ -e "$(app_dir org.test.Probe)/room-file" ] && fail "room launch: room-file landed in the personal room"

# --- seccomp --------------------------------------------------------------
manifest "$SCRATCH/jit.toml" org.test.Jit service '[sandbox]' 'seccomp = "vesk-jit"'
printf 'org.test.Jit  # the only entitled app\n' >"$SCRATCH/jit-entitled.conf"
: >"$SCRATCH/nobody-entitled.conf"
jit_notice='vesk-launcher: org.test.Jit asked for seccomp profile "vesk-jit", which the image does not entitle it to; applying vesk-default (write-xor-execute enforced). Entitlement is decided by /usr/lib/vesk/jit-entitled.conf, not by the package.'
# name | manifest | entitlement list | writable+executable memory | notice on stderr
seccomp_cases=(
  "default profile|probe.toml|jit-entitled.conf|EPERM|"
  "entitled JIT app|jit.toml|jit-entitled.conf|ok|"
  "JIT app without entitlement|jit.toml|nobody-entitled.conf|EPERM|$jit_notice"
)
for row in "${seccomp_cases[@]}"; do
  IFS='|' read -r name file list rwx notice <<<"$row"
  service "VESK_JIT_ENTITLED_FILE=$SCRATCH/$list" "$SCRATCH/$file" -- syscalls
  expect_status "$name" 0
  expect_probe "$name" syscalls mmap_rwx "$rwx"
  expect_probe "$name" syscalls mprotect_rwx "$rwx"
  expect_probe "$name" syscalls shmat_exec "$rwx"
  expect_probe "$name" syscalls personality_rie "$rwx"
  expect_probe "$name" syscalls personality_query ok
  for call in unshare mount ptrace ptrace_peek socket_packet tiocsti add_key request_key open_tree open_tree_attr \
    listmount statmount socket_vsock; do
    expect_probe "$name" syscalls "$call" EPERM
  done
  expect_probe "$name" syscalls clone3 ENOSYS
  expect_probe "$name" syscalls io_uring_setup ENOSYS
  if [ -n "$notice" ]; then
    [ "$(grep -cxF "$notice" <<<"$ERR")" -eq 1 ] || fail "$name: expected the notice once on stderr: $ERR"
  else
    expect_not_contains "$name" "$ERR" "seccomp profile"
  fi
done

# --- capabilities ---------------------------------------------------------
# Whoever runs the launcher (root included), the app holds no capability.
service "$SCRATCH/probe.toml" -- caps
expect_status "capabilities" 0
expect_probe "capabilities" caps effective 0
expect_probe "capabilities" caps permitted 0
expect_probe "capabilities: CAP_SYS_ADMIN not in the bounding set" caps bounding 0

# --- exit status ----------------------------------------------------------
for row in "exit:3|3" "exit:0|0" "kill|1"; do
  IFS='|' read -r check status <<<"$row"
  service "$SCRATCH/probe.toml" -- "$check"
  expect_status "probe $check" "$status"
done

# --- Landlock and grants --------------------------------------------------
mkdir -p "$SCRATCH/granted-ro" "$SCRATCH/granted-rw" "$SCRATCH/hidden"
echo "host copy" >"$SCRATCH/granted-ro/doc"
echo "host secret" >"$SCRATCH/hidden/secret"
printf '[%s,%s]' "$(grant_record org.test.Probe "$SCRATCH/granted-ro" Read)" \
  "$(grant_record org.test.Probe "$SCRATCH/granted-rw" Write)" >"$SCRATCH/grants.json"
service "$SCRATCH/probe.toml" --capabilities "$SCRATCH/grants.json" -- \
  cat:"$SCRATCH/granted-ro/doc" write:"$SCRATCH/granted-ro/doc" write:"$SCRATCH/granted-ro/new" \
  write:"$SCRATCH/granted-rw/new" stat:"$SCRATCH/hidden" stat:"$SCRATCH/hidden/secret" stat:/etc/passwd \
  read:/proc/self/status write:/run/vesk/app/file write:/tmp/file connect:"127.0.0.1:$HOST_PORT"
expect_status "grants" 0
expect_probe "read-only grant readable" cat "$SCRATCH/granted-ro/doc" "host copy|"
expect_probe_refused "read-only grant not writable" write "$SCRATCH/granted-ro/doc"
expect_probe_refused "read-only grant gains nothing" write "$SCRATCH/granted-ro/new"
expect_eq "read-only grant unchanged on the host" "$(cat "$SCRATCH/granted-ro/doc")" "host copy"
[ -e "$SCRATCH/granted-ro/new" ] && fail "read-only grant: the app created a file in it"
expect_probe "writable grant" write "$SCRATCH/granted-rw/new" ok
expect_eq "writable grant reaches the host" "$(cat "$SCRATCH/granted-rw/new" 2>&1)" "probe"
expect_probe "ungranted directory absent" stat "$SCRATCH/hidden" ENOENT
expect_probe "ungranted file absent" stat "$SCRATCH/hidden/secret" ENOENT
expect_probe "host file outside the profile absent" stat /etc/passwd ENOENT
expect_probe "/proc unreadable" read /proc/self/status EACCES
expect_probe "app directory writable" write /run/vesk/app/file ok
expect_probe "/tmp writable" write /tmp/file ok
expect_probe "no network: host loopback" connect "127.0.0.1:$HOST_PORT" EACCES
expect_contains "executor report" "$ERR" \
  "vesk-sandbox-exec: landlock: fully enforced (29 ro, 11 rw, net_restricted=true, gate_port=None)"

# --- the executor image ---------------------------------------------------
# bwrap starts the executor's own small image at /vesk-launcher, the file
# beside the launcher, not the launcher's image.
EXECUTOR_IMAGE="$(dirname "$L")/vesk-sandbox-exec"
service "$SCRATCH/probe.toml" -- id:/vesk-launcher
expect_status "executor image" 0
expect_probe "the executor image is bound at /vesk-launcher" id /vesk-launcher "$(stat -L -c '%d:%i' "$EXECUTOR_IMAGE")"
expect_contains "the executor image reports" "$ERR" "vesk-sandbox-exec: landlock: fully enforced"
# A launcher without its executor image refuses the launch and says where it looked.
mkdir -p "$SCRATCH/lonely/bin"
cp "$L" "$SCRATCH/lonely/bin/vesk-launcher"
run_capture env -i "${BASE_ENV[@]}" "$SCRATCH/lonely/bin/vesk-launcher" run --service --manifest "$SCRATCH/probe.toml" \
  --payload-root "$PKG" -- write:/run/vesk/app/lonely
expect_status "missing executor image" 1
expect_contains "missing executor image" "$ERR" "vesk-launcher: io error: the sandbox executor vesk-sandbox-exec is missing"
expect_contains "missing executor image names the installed place" "$ERR" "$SCRATCH/lonely/libexec/vesk/vesk-sandbox-exec"
expect_contains "missing executor image names the build place" "$ERR" "$SCRATCH/lonely/bin/vesk-sandbox-exec"
[ -e "$(app_dir org.test.Probe)/lonely" ] && fail "missing executor image: the app ran"

# run-installed switches Landlock off with VESK_LAUNCHER_DISABLE_LANDLOCK
# ("1" and "true" only): then bwrap starts the app itself, without the executor.
mkdir -p "$SCRATCH/apps"
printf 'package_id = "org.test.Cli"\n[entrypoint]\nbin = "bin/probe"\ntype = "cli"\n[cli]\ncommands = ["probe"]\n' \
  >"$SCRATCH/cli.toml"
printf '[[entry]]\nid = "org.test.Cli"\nmanifest_path = "%s"\npayload_root = "%s"\n' "$SCRATCH/cli.toml" "$PKG" \
  >"$SCRATCH/apps/registry.toml"
# switch value | executor spliced | /proc | host loopback
landlock_cases=("1|no|ok|ECONNREFUSED" "true|no|ok|ECONNREFUSED" "TRUE|yes|EACCES|EACCES" "0|yes|EACCES|EACCES")
# Stray descriptors the launcher inherits must not reach the app even when no
# executor runs to close them.
exec 5</dev/null 17</dev/null
for row in "${landlock_cases[@]}"; do
  IFS='|' read -r value spliced proc loopback <<<"$row"
  name="DISABLE_LANDLOCK=$value"
  launch "VESK_APPS_DATA_DIR=$SCRATCH/apps" "VESK_LAUNCHER_DISABLE_LANDLOCK=$value" \
    run-installed --package org.test.Cli --command probe -- env fds read:/proc/self/status connect:"127.0.0.1:$HOST_PORT"
  expect_status "$name" 0
  expect_probe "$name: no stray descriptors" fds open ""
  expect_probe "$name" env VESK_CLI_COMMAND probe
  expect_probe "$name" read /proc/self/status "$proc"
  expect_probe "$name: own network namespace" connect "127.0.0.1:$HOST_PORT" "$loopback"
  if [ "$spliced" = yes ]; then
    expect_contains "$name" "$ERR" "vesk-sandbox-exec: landlock: fully enforced"
  else
    expect_not_contains "$name" "$ERR" "vesk-sandbox-exec:"
  fi
done
exec 5<&- 17<&-

# A dynamic program from the host runs through run-installed with the default
# minimal host libraries (the loader on this host is a symbolic link inside a
# read-only tree, so it is shown by the tree bind, not bound on its own).
mkdir -p "$SCRATCH/dyn/bin"
cp /usr/bin/env "$SCRATCH/dyn/bin/env"
printf 'package_id = "org.test.Dyn"\n[entrypoint]\nbin = "bin/env"\ntype = "cli"\n[cli]\ncommands = ["env"]\n' \
  >"$SCRATCH/dyn.toml"
printf '[[entry]]\nid = "org.test.Dyn"\nmanifest_path = "%s"\npayload_root = "%s"\n' "$SCRATCH/dyn.toml" \
  "$SCRATCH/dyn" >>"$SCRATCH/apps/registry.toml"
launch "VESK_APPS_DATA_DIR=$SCRATCH/apps" run-installed --package org.test.Dyn --command env
expect_status "dynamic program with minimal host libraries" 0
expect_contains "dynamic program with minimal host libraries" "$OUT" "VESK_CLI_COMMAND=env"

# --- links an app plants in its own directory -----------------------------
# The app replaces the adoption marker with a link to a host file (then to a
# host path that does not exist yet), then its .local/share with a link to a
# host directory while legacy state waits for adoption. No later launch may
# write through any of them.
manifest "$SCRATCH/planted.toml" org.test.Planted service
planted_dir="$(app_dir org.test.Planted)"
marker=/run/vesk/app/.vesk-adopted-from
echo "host data" >"$SCRATCH/victim"
mkdir -p "$SCRATCH/victim-dir"

service "$SCRATCH/planted.toml" -- remove:"$marker" symlink:"$marker=$SCRATCH/victim"
expect_probe "plant marker link" symlink "$marker" ok
service "$SCRATCH/planted.toml" -- remove:"$marker" symlink:"$marker=$SCRATCH/not-yet"
expect_status "launch over a marker link" 0
expect_probe "plant dangling marker link" symlink "$marker" ok
service "$SCRATCH/planted.toml" -- remove:"$marker" remove:/run/vesk/app/.local/share \
  symlink:/run/vesk/app/.local/share="$SCRATCH/victim-dir"
expect_status "launch over a dangling marker link" 0
expect_probe "plant .local/share link" symlink /run/vesk/app/.local/share ok
expect_eq "host file behind the marker link" "$(cat "$SCRATCH/victim")" "host data"
[ -e "$SCRATCH/not-yet" ] && fail "the dangling marker link was written through"

mkdir -p "$DATA/org.test.Planted"
echo "legacy" >"$DATA/org.test.Planted/notes"
service "$SCRATCH/planted.toml" -- write:/run/vesk/app/started
expect_status "launch over a .local/share link" 1
expect_contains "launch over a .local/share link" "$ERR" \
  "vesk-launcher: refusing to launch \`org.test.Planted\`: could not create its directory at $planted_dir/.local/share ("
expect_eq "no sandbox over a .local/share link" "$OUT" ""
expect_eq "host directory behind the .local/share link" "$(ls -A "$SCRATCH/victim-dir")" ""
expect_eq "legacy state untouched" "$(cat "$DATA/org.test.Planted/notes")" "legacy"

# --- the launcher killed while the app runs ------------------------------
# bwrap runs with --die-with-parent: killing the launcher takes the app with
# it, even one that would sleep for minutes. The id carries this shell's pid
# so that the app is told apart from any other run's on the same host.
kill_id="org.test.kill$$"
manifest "$SCRATCH/kill.toml" "$kill_id" service
app_cmd="^/var/vesk-apps/$kill_id/bin/probe "
app_pids() { pgrep -u "$(id -u)" -f "$app_cmd"; }
env -i "${BASE_ENV[@]}" "$L" run --service --manifest "$SCRATCH/kill.toml" --payload-root "$PKG" -- \
  write:/run/vesk/app/alive sleep:120 >/dev/null 2>&1 &
launcher_pid=$!
at_exit "kill -KILL $launcher_pid 2>/dev/null"
for _ in $(seq 200); do
  [ -f "$(app_dir "$kill_id")/alive" ] && break
  sleep 0.05
done
if [ ! -f "$(app_dir "$kill_id")/alive" ]; then
  fail "launcher killed: the app never started"
elif [ -z "$(app_pids)" ]; then
  fail "launcher killed: the running app is not found on the host"
else
  kill -KILL "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null
  for _ in $(seq 200); do
    [ -z "$(app_pids)" ] && break
    sleep 0.05
  done
  left="$(app_pids)"
  if [ -n "$left" ]; then
    fail "launcher killed: the app outlived it"
    for pid in $left; do kill -KILL "$pid"; done
  fi
fi

run_again_unprivileged
finish
