#!/usr/bin/env bash
# Platform services seen from inside the real sandbox: each declared service
# is connected by the launcher, introduced with its exact handoff bytes
# (recorded by small test servers), and found by the app at its announced
# descriptor, where it can talk to its server. Then the refusals (a missing
# required service, app-host, a name that is not plain), --no-services, and
# the portal proxy with a private session bus and the real xdg-dbus-proxy.
# Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

RT="$SCRATCH/rt"  # the launcher's XDG_RUNTIME_DIR
SVC="$RT/vesk/services"
REC="$SCRATCH/received"
mkdir -p -m 700 "$RT" && mkdir -p "$SVC" "$REC"

# Test servers: one listener per NAME=PATH; each connection's bytes up to the
# app's "ping\n" are written to REC/NAME.bytes and answered with "pong\n";
# every accepted connection adds a line to REC/NAME.conn.
cat >"$SCRATCH/services.py" <<'PY'
import os, socket, sys, threading
rec = sys.argv[1]
def handle(name, conn):
    data = b""
    while not data.endswith(b"ping\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    pinged = data.endswith(b"ping\n")
    with open(os.path.join(rec, name + ".bytes"), "wb") as f:
        f.write(data[:-5] if pinged else data)
    if pinged:
        conn.sendall(b"pong\n")
    conn.close()
def serve(name, listener):
    while True:
        conn, _ = listener.accept()
        with open(os.path.join(rec, name + ".conn"), "a") as f:
            f.write("connected\n")
        threading.Thread(target=handle, args=(name, conn), daemon=True).start()
for pair in sys.argv[2:]:
    name, path = pair.split("=", 1)
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(16)
    threading.Thread(target=serve, args=(name, s), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
PY
PY3=/usr/bin/python3
"$PY3" "$SCRATCH/services.py" "$REC" "a-svc=$SVC/a-svc.sock" "collab=$SVC/collab.sock" \
  "model-gateway=$SVC/model-gateway.sock" "shell-ui=$SVC/shell-ui.sock" "identity=$SVC/identity.sock" \
  "outside=$RT/vesk/outside.sock" >"$SCRATCH/services.ready" &
SERVERS=$!
at_exit "kill $SERVERS 2>/dev/null"
for _ in $(seq 100); do
  [ -s "$SCRATCH/services.ready" ] && break
  sleep 0.05
done
[ -s "$SCRATCH/services.ready" ] || fail "the test servers did not start"

# expect_bytes NAME EXPECTED-PRINTF-FORMAT: what the service NAME received before the app's ping.
expect_bytes() {
  printf "$2" >"$SCRATCH/expected.bytes"
  cmp -s "$SCRATCH/expected.bytes" "$REC/$1.bytes" ||
    fail "handoff to $1: got [$(od -An -c "$REC/$1.bytes" 2>&1 | tr -s ' \n' ' ')], expected [$(od -An -c \
      "$SCRATCH/expected.bytes" | tr -s ' \n' ' ')]"
}

# --- services reach the app -----------------------------------------------
manifest "$SCRATCH/svc.toml" org.test.Svc service '[sandbox.services]' 'a-svc = "required@3"' \
  'collab = " optional @ 2"' 'model-gateway = "required@1"' 'shell-ui = "required@1"'
service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/svc.toml" --workspace-id team -- \
  svc:a-svc svc:collab svc:model-gateway svc:shell-ui svc:identity env fds
expect_status "services launch" 0
for row in a-svc:17 collab:18 model-gateway:19 shell-ui:20 identity:31; do
  name="${row%%:*}" fd="${row##*:}"
  expect_probe "service $name" svc "$name" "$fd pong"
  expect_probe "service $name" env "VESK_SVC_$(tr a-z A-Z <<<"$name")_FD" "$fd"
  expect_contains "service $name" "$OUT" \
    "INFO launcher::run: service socket connected; handing the descriptor to the app service=$name child_fd=$fd"
done
expect_probe "only the service descriptors" fds open "17,18,19,20,31"
ws='{"app_id":"org.test.Svc","protocol":1,"workspace_id":"team"}'
app='{"app_id":"org.test.Svc","protocol":1}'
id='{"app_id":"org.test.Svc","workspace_id":"team"}'
le32() {  # TEXT: the length of TEXT as 4 little-endian bytes, in printf escapes
  printf '\\x%02x\\x00\\x00\\x00' "${#1}"
}
expect_bytes a-svc ""
expect_bytes collab "VCL1$(le32 "$ws")$ws"
expect_bytes model-gateway "$(le32 "$app")$app"
expect_bytes shell-ui "$app\\n"
expect_bytes identity "$(le32 "$id")$id"

# Without a workspace the optional collab service is skipped with a warning
# and the identity service is not asked.
rm -f "$REC"/*
service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/svc.toml" -- svc:a-svc svc:collab svc:identity fds
expect_status "personal launch" 0
expect_contains "personal launch" "$OUT" "WARN launcher::services: optional workspace service skipped"
expect_probe "personal launch" svc collab unset
expect_probe "personal launch" svc identity unset
expect_probe "personal launch" fds open "17,18,19"
[ -e "$REC/identity.conn" ] && fail "personal launch: the identity service was connected"

# --- refusals ---------------------------------------------------------------
manifest "$SCRATCH/absent.toml" org.test.Svc service '[sandbox.services]' 'absent = "required@4"' \
  'a-svc = "optional@1"'
service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/absent.toml" -- fds
expect_status "missing required service" 70
expect_eq "missing required service" "$ERR" \
  "vesk-launcher: required service \`absent\` (protocol vesk.svc.absent@4) was not found at \`$SVC/absent.sock\`"

# An empty or relative XDG_RUNTIME_DIR counts as unset, even with sockets
# planted below the current directory.
mkdir -p "$SCRATCH/vesk/services" "$SCRATCH/rel/vesk/services"
for value in "" rel; do
  service "XDG_RUNTIME_DIR=$value" "$SCRATCH/absent.toml" -- fds
  expect_status "XDG_RUNTIME_DIR=[$value]" 70
  expect_contains "XDG_RUNTIME_DIR=[$value]" "$ERR" "was not found at \`/run/user/$(id -u)/vesk/services/absent.sock\`"
done

rm -f "$REC"/*
service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/absent.toml" --no-services -- fds
expect_status "--no-services" 0
expect_probe "--no-services" fds open ""
expect_contains "--no-services" "$OUT" \
  "WARN launcher::services: service \`absent\` skipped: --no-services in effect (required=true)"
expect_eq "--no-services: one warning per service" "$(count_lines "WARN launcher::services:" "$OUT")" 2
[ -e "$REC/a-svc.conn" ] && fail "--no-services: a-svc was connected"

manifest "$SCRATCH/apphost.toml" org.test.Svc service '[sandbox.services]' 'app-host = "optional@1"'
for flag in "" --no-services; do
  service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/apphost.toml" $flag -- fds
  expect_status "app-host for another app $flag" 1
  expect_eq "app-host for another app $flag" "$ERR" \
    "vesk-launcher: service \`app-host\` is restricted to the signed Vesk Store package"
done

# A name is a path below the services directory: one that leaves it is
# refused before any service is connected.
rm -f "$REC"/*
manifest "$SCRATCH/traversal.toml" org.test.Svc service '[sandbox.services]' '"../outside" = "required@1"' \
  'a-svc = "required@1"'
service "XDG_RUNTIME_DIR=$RT" "$SCRATCH/traversal.toml" -- fds
expect_status "traversal name" 1
expect_eq "traversal name" "$ERR" \
  "vesk-launcher: malformed service requirement \`../outside\`: service name \`../outside\` is not a plain name"
[ -e "$REC/outside.conn" ] && fail "traversal name: the socket outside the services directory was connected"
[ -e "$REC/a-svc.conn" ] && fail "traversal name: a-svc was connected"

# --- as many services as the descriptor numbering holds ------------------------
# 1006 services take the numbers 17 to 1023 (31 stays the identity service's),
# the last descriptor the sandbox's open-file limit allows; the last one still
# talks to its server. 1015 services, all listening, are a manifest error
# before any connection (they used to reach the executor and fail there).
MANY=1006
TOO_MANY=1015
cat >"$SCRATCH/many.py" <<'PY'
import selectors, socket, sys
sel = selectors.DefaultSelector()
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(4)
    sel.register(s, selectors.EVENT_READ, "listener")
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        if key.data == "listener":
            conn, _ = key.fileobj.accept()
            sel.register(conn, selectors.EVENT_READ, b"")
            continue
        data = key.data + key.fileobj.recv(4096)
        sel.unregister(key.fileobj)
        if data.endswith(b"ping\n"):
            key.fileobj.sendall(b"pong\n")
        elif data:
            sel.register(key.fileobj, selectors.EVENT_READ, data)
            continue
        key.fileobj.close()
PY
MANY_SVC="$SCRATCH/many-rt/vesk/services"
mkdir -p "$MANY_SVC"
many_lines=('[sandbox.services]')
many_paths=()
for i in $(seq -f '%04g' 0 $((TOO_MANY - 1))); do
  many_lines+=("s$i = \"required@1\"")
  many_paths+=("$MANY_SVC/s$i.sock")
done
# The launcher holds every connection at once before handing them over.
if [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 4096 ]; then
  ulimit -n 4096
  "$PY3" "$SCRATCH/many.py" "${many_paths[@]}" >"$SCRATCH/many.ready" &
  at_exit "kill $! 2>/dev/null"
  for _ in $(seq 100); do
    [ -s "$SCRATCH/many.ready" ] && break
    sleep 0.05
  done
  manifest "$SCRATCH/many.toml" org.test.Svc service "${many_lines[@]:0:$MANY+1}"
  service "XDG_RUNTIME_DIR=$SCRATCH/many-rt" "$SCRATCH/many.toml" -- svc:s0000 svc:s0014 svc:s1005 fds
  expect_status "$MANY services" 0
  expect_probe "$MANY services: the first" svc s0000 "17 pong"
  expect_probe "$MANY services: past the identity number" svc s0014 "32 pong"
  expect_probe "$MANY services: the last" svc s1005 "1023 pong"
  expect_probe "$MANY services" fds open "$( (seq 17 30; seq 32 1023) | paste -sd,)"
else
  echo "SKIP: $MANY connected services need an open-file limit above 1024 (hard limit $(ulimit -Hn))"
fi
manifest "$SCRATCH/too-many.toml" org.test.Svc service "${many_lines[@]}"
service "XDG_RUNTIME_DIR=$SCRATCH/many-rt" "$SCRATCH/too-many.toml" -- fds
expect_status "$TOO_MANY services" 1
expect_eq "$TOO_MANY services" "$ERR" "vesk-launcher: manifest parse error: \`sandbox.services\` declares 1015 \
services, more than the 1006 that can be handed to an app at line 7, column 1"
expect_eq "$TOO_MANY services: nothing runs" "$OUT" ""

# --- portal proxy -------------------------------------------------------------
# The proxy's socket lives under /run/user/<uid>; a plain user needs its own
# directory there, as a login would give it.
PROXY_PARENT="/run/user/$(id -u)"
if [ -z "${VESK_TEST_UNPRIVILEGED:-}" ] && [ "$(id -u)" -eq 0 ]; then
  if ! id vesktest >/dev/null 2>&1; then useradd -m vesktest 2>/dev/null || id vesktest >/dev/null 2>&1; fi
  user_run="/run/user/$(id -u vesktest)"
  if [ ! -d "$user_run" ]; then
    mkdir -p -m 700 "$user_run" && chown vesktest: "$user_run" && at_exit "rm -rf '$user_run'"
  fi
fi
if ! mkdir -p "$PROXY_PARENT/vesk/dbus-proxy" 2>/dev/null; then
  echo "SKIP: portal checks need a writable $PROXY_PARENT"
  run_again_unprivileged
  finish
  exit
fi

export XDG_RUNTIME_DIR="$RT"
BUS="$(dbus-daemon --session --print-address=1 --print-pid=1 --fork)"
BUS_ADDR="$(head -n1 <<<"$BUS")"
at_exit "kill $(tail -n1 <<<"$BUS") 2>/dev/null"
# Two names on the private bus: one a portal, one not.
DBUS_SESSION_BUS_ADDRESS="$BUS_ADDR" "$PY3" -c 'import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
for name in sys.argv[1:]:
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()' org.freedesktop.portal.Test org.example.Other \
  >"$SCRATCH/names.ready" 2>&1 &
at_exit "kill $! 2>/dev/null"
unset XDG_RUNTIME_DIR
for _ in $(seq 100); do
  [ -s "$SCRATCH/names.ready" ] && break
  sleep 0.05
done
expect_eq "names on the private bus" "$(cat "$SCRATCH/names.ready")" "ready"

manifest "$SCRATCH/portal.toml" org.test.Portal service '[sandbox.portals]' \
  '"org.freedesktop.portal.FileChooser" = "via-host"' '"org.freedesktop.portal.Camera" = "deny"'
printf '[%s]' "$(grant_record org.test.Portal /usr/bin/dbus-send Read)" >"$SCRATCH/portal-grants.json"
ping() {  # DEST: the probe check that pings DEST through the session bus
  printf 'run:/usr/bin/dbus-send,--session,--print-reply,--dest=%s,/,org.freedesktop.DBus.Peer.Ping' "$1"
}
service "DBUS_SESSION_BUS_ADDRESS=$BUS_ADDR" "$SCRATCH/portal.toml" --capabilities "$SCRATCH/portal-grants.json" -- \
  env "$(ping org.freedesktop.portal.Test)" "$(ping org.example.Other)"
expect_status "portal launch" 0
expect_probe "portal launch" env DBUS_SESSION_BUS_ADDRESS "unix:path=/run/user/$(id -u)/bus"
expect_eq "a portal name answers" "$(grep -c '^run /usr/bin/dbus-send: status 0$' <<<"$OUT")" 1
expect_eq "another name does not" "$(grep -c '^run /usr/bin/dbus-send: status 1$' <<<"$OUT")" 1
expect_contains "another name does not" "$ERR" "org.freedesktop.DBus.Error.ServiceUnknown"
socket="$(sed -n 's/^INFO launcher::run: xdg-dbus-proxy spawned for portal access .* socket=\(.*\)$/\1/p' <<<"$OUT")"
expect_eq "proxy socket" "$socket" "$PROXY_PARENT/vesk/dbus-proxy/${socket##*/}"
[ -n "$socket" ] && [ -e "$socket" ] && fail "portal launch: the proxy socket $socket is left behind"
[ -n "$socket" ] && pgrep -f -- "$socket" >/dev/null && fail "portal launch: a proxy on $socket still runs"

# A proxy that exits at once: the launch goes on without portals, the
# warning says how the proxy ended, and no socket is left.
printf '#!/bin/sh\nexit 1\n' >"$SCRATCH/exiting-proxy"
chmod +x "$SCRATCH/exiting-proxy"
service "DBUS_SESSION_BUS_ADDRESS=$BUS_ADDR" "VESK_LAUNCHER_DBUS_PROXY_BIN=$SCRATCH/exiting-proxy" \
  "$SCRATCH/portal.toml" -- env
expect_status "exiting proxy" 0
expect_probe "exiting proxy: no bus for the app" env DBUS_SESSION_BUS_ADDRESS "<missing>"
socket="$(sed -n 's/.*exited before creating its listener socket at \(.*\) (exit status 1).*/\1/p' <<<"$OUT")"
exited_text="xdg-dbus-proxy exited before creating its listener socket at $socket (exit status 1) — check its stderr."
expect_contains "exiting proxy" "$OUT" \
  "WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable error=\"$exited_text\""
expect_eq "exiting proxy: socket path" "$socket" "$PROXY_PARENT/vesk/dbus-proxy/${socket##*/}"
[ -n "$socket" ] && [ -e "$socket" ] && fail "exiting proxy: $socket is left behind"

# A proxy found on PATH that ignores SIGTERM: it is killed once the sandbox
# has exited, and its socket removed.
mkdir -p "$SCRATCH/fakebin"
cat >"$SCRATCH/fakebin/xdg-dbus-proxy" <<PROXY
#!$PY3
import signal, socket, sys, time
signal.signal(signal.SIGTERM, lambda *a: open("$SCRATCH/proxy-got-sigterm", "w").close())
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[2])
s.listen(4)
while True:
    time.sleep(1)
PROXY
chmod +x "$SCRATCH/fakebin/xdg-dbus-proxy"
service "DBUS_SESSION_BUS_ADDRESS=$BUS_ADDR" "PATH=$SCRATCH/fakebin:/usr/bin:/bin" "$SCRATCH/portal.toml" -- env
expect_status "stubborn proxy" 0
spawned='^INFO launcher::run: xdg-dbus-proxy spawned for portal access proxy_binary=.*fakebin.* socket='
socket="$(sed -n "s/$spawned\\(.*\\)\$/\\1/p" <<<"$OUT")"
[ -n "$socket" ] || fail "stubborn proxy: the fake proxy was not the one started"
[ -e "$SCRATCH/proxy-got-sigterm" ] || fail "stubborn proxy: no SIGTERM arrived"
[ -n "$socket" ] && [ -e "$socket" ] && fail "stubborn proxy: $socket is left behind"
pgrep -f -- "$SCRATCH/fakebin/xdg-dbus-proxy" >/dev/null && fail "stubborn proxy: still running"

# A refusal known before anything starts (the runtime bundle is missing):
# the proxy is never started.
{
  printf 'package_id = "org.test.Portal"\n[package]\nkind = "service"\nruntime = "vesk-runtime/0.0.404"\n'
  printf '[entrypoint]\nbin = "bin/probe"\ntype = "both"\n[sandbox.portals]\n"org.freedesktop.portal.Print" = "via-host"\n'
} >"$SCRATCH/portal-no-runtime.toml"
service "DBUS_SESSION_BUS_ADDRESS=$BUS_ADDR" "VESK_RUNTIME_BUNDLE_DIR=$SCRATCH/no-bundles" \
  "$SCRATCH/portal-no-runtime.toml" -- env
expect_status "refused before the proxy started" 1
expect_contains "refused before the proxy started" "$ERR" "manifest declares runtime \`vesk-runtime/0.0.404\`"
expect_not_contains "refused before the proxy started" "$OUT" "xdg-dbus-proxy spawned"

# A step after the proxy fails (a link planted in the per-app directory,
# which its creation refuses to follow): the launch is refused, and the real
# proxy is stopped and its socket removed all the same.
portal_dir="$(app_dir org.test.Portal)"
mkdir -p "$portal_dir/.local" "$SCRATCH/link-target"
rm -rf "$portal_dir/.local/share"
ln -s "$SCRATCH/link-target" "$portal_dir/.local/share"
service "DBUS_SESSION_BUS_ADDRESS=$BUS_ADDR" "$SCRATCH/portal.toml" -- env
rm "$portal_dir/.local/share"
expect_status "refused after the proxy started" 1
expect_contains "refused after the proxy started" "$ERR" "could not create its directory at $portal_dir/.local/share"
socket="$(sed -n 's/^INFO launcher::run: xdg-dbus-proxy spawned for portal access .* socket=\(.*\)$/\1/p' <<<"$OUT")"
[ -n "$socket" ] || fail "refused after the proxy started: no proxy was started"
[ -n "$socket" ] && [ -e "$socket" ] && fail "refused after the proxy started: $socket is left behind"
[ -n "$socket" ] && pgrep -f -- "$socket" >/dev/null && fail "refused after the proxy started: the proxy still runs"

run_again_unprivileged
finish
