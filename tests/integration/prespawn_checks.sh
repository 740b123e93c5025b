#!/usr/bin/env bash
# Mistakes caught before anything starts: a payload root that is not a
# directory, a --wayland-socket that is not an existing socket and a missing
# bwrap are refused with the path named and status 1, by the launch and by
# its dry run alike. Nothing is started or created: no sandbox is spawned,
# the declared service is never connected, no per-app directory appears.
# Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

if [ ! -x /usr/bin/python3 ]; then
  fail "python3 is needed (scripts/install-deps)"
  finish
fi

# An optional service whose listener notes every connection it gets: a
# launch that got as far as starting anything would have connected it.
services_dir="$SCRATCH/run/vesk/services"
mkdir -p "$services_dir"
/usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    open(sys.argv[2], "a").write("connected\n")
    c.close()' "$services_dir/watch.sock" "$SCRATCH/connections" >"$SCRATCH/listener.out" &
listener=$!
at_exit "kill $listener 2>/dev/null"
for _ in $(seq 100); do
  [ -s "$SCRATCH/listener.out" ] && break
  sleep 0.02
done
[ -S "$services_dir/watch.sock" ] || fail "the service listener did not start"

manifest "$SCRATCH/app.toml" org.test.Checks app '[sandbox.services]' 'watch = "optional@1"'
echo "a file" >"$SCRATCH/file"
touch "$SCRATCH/not-bwrap"  # not executable: bound over bwrap, it hides it
chmod 644 "$SCRATCH/not-bwrap"

# name | payload root | launcher options (tab separated) | wrapper | stderr
cases=(
  "payload root is a file|$SCRATCH/file|||vesk-launcher: payload root $SCRATCH/file is not a directory"
  "payload root is missing|$SCRATCH/missing|||vesk-launcher: payload root $SCRATCH/missing: No such file or directory (os error 2)"
  "Wayland socket is a file|$PKG|--wayland-socket	$SCRATCH/file||vesk-launcher: Wayland socket $SCRATCH/file is not a socket"
  "Wayland socket is missing|$PKG|--wayland-socket	$SCRATCH/wayland-9||vesk-launcher: Wayland socket $SCRATCH/wayland-9: No such file or directory (os error 2)"
  "bwrap is missing|$PKG||hide-bwrap|vesk-launcher: bwrap not found on PATH; install bubblewrap"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name root options wrapper expected <<<"$row"
  options_argv=()
  [ -n "$options" ] && IFS=$'\t' read -r -a options_argv <<<"$options"
  wrap=()
  if [ "$wrapper" = hide-bwrap ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "SKIP: $name: hiding bwrap needs a mount namespace of root"
      continue
    fi
    wrap=(unshare -m sh -c 'mount --bind "$0" /usr/bin/bwrap && exec "$@"' "$SCRATCH/not-bwrap")
  fi
  for form in "" "--dry-run"; do
    label="$name${form:+ ($form)}"
    flags=()
    [ -n "$form" ] && flags=("$form")
    run_capture "${wrap[@]}" env -i "${BASE_ENV[@]}" "SPDLOG_LEVEL=debug" "XDG_RUNTIME_DIR=$SCRATCH/run" \
      "$L" run --manifest "$SCRATCH/app.toml" --payload-root "$root" "${options_argv[@]}" "${flags[@]}"
    expect_status "$label" 1
    # (The dry run's log events go to standard error, before the refusal.)
    expect_eq "$label: message" "$(tail -n 1 <<<"$ERR")" "$expected"
    expect_not_contains "$label: no sandbox spawned" "$OUT" "spawning sandbox"
    [ ! -e "$SCRATCH/connections" ] || fail "$label: the service was connected: $(cat "$SCRATCH/connections")"
    [ ! -e "$(app_dir org.test.Checks)" ] || fail "$label: a per-app directory was created"
  done
done

# The control: the same launch with nothing wrong connects the service and
# makes the directory, so the checks above would see a launch that started.
run_capture env -i "${BASE_ENV[@]}" "XDG_RUNTIME_DIR=$SCRATCH/run" \
  "$L" run --manifest "$SCRATCH/app.toml" --payload-root "$PKG"
expect_status "control launch" 0
expect_eq "control launch: the service was connected" "$(cat "$SCRATCH/connections" 2>/dev/null)" "connected"
[ -d "$(app_dir org.test.Checks)" ] || fail "control launch: no per-app directory"

run_again_unprivileged
finish
