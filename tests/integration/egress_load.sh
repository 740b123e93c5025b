#!/usr/bin/env bash
# The egress relay and gate under load, seen from inside the real sandbox
# while two busy loops keep both cores occupied. The probe's load driver
# (tests/probe/load.hpp) opens tunnels through the relay to an echo server
# on the host, each checked with one round trip:
#   - as many tunnels held open at once as the app's own descriptors allow:
#     the relay and the gate carry far more than 600 of them (each spends two
#     descriptors per tunnel; the sandbox allows 1024 per process, and the
#     launcher starts with a soft limit of 1024 here) and the rest are
#     refused at once, none hangs in the backlog; once they are closed a new
#     tunnel works;
#   - 3000 tunnels opened, used and closed one after another: all work.
# Every wait of the driver is bounded (10 s), and so is each of its checks.
# Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

PY=/usr/bin/python3
if [ ! -x "$PY" ]; then
  fail "python3 is needed (scripts/install-deps)"
  finish
fi
if [ ! -d "/run/user/$(id -u)" ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 700 "/run/user/0"; else fail "/run/user/$(id -u) is missing"; fi
fi

# --- an echo server on the host's loopback ------------------------------------
"$PY" -u -c 'import asyncio
async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=2048)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(120)
asyncio.run(main())' >"$SCRATCH/echo.port" 2>/dev/null &
echo_pid=$!
at_exit "kill $echo_pid 2>/dev/null"
ECHO_PORT=""
for _ in $(seq 100); do
  ECHO_PORT="$(cat "$SCRATCH/echo.port")"
  [ -n "$ECHO_PORT" ] && break
  sleep 0.05
done
[ -n "$ECHO_PORT" ] || { fail "the echo server did not start"; finish; }

# --- both cores busy for the length of the run ---------------------------------
for _ in 1 2; do
  timeout 90 bash -c 'while :; do :; done' &
  at_exit "kill $! 2>/dev/null"
done

manifest "$SCRATCH/load.toml" org.test.Load service '[sandbox.net]' 'mode = "off"'
printf '[{"subject":{"Principal":{"App":"org.test.Load"}},"scope":{"NetHost":"localhost"},"effect":"Grant","verb":"Read"}]' \
  >"$SCRATCH/load-grants.json"
target="localhost:$ECHO_PORT"
# The launcher starts with a desktop session's usual soft limit of 1024
# descriptors (the gate holds two per tunnel as well).
run_capture prlimit --nofile=1024:8192 env -i "${BASE_ENV[@]}" SPDLOG_LEVEL=warn "$L" run --service \
  --manifest "$SCRATCH/load.toml" --payload-root "$PKG" --capabilities "$SCRATCH/load-grants.json" -- \
  flood:1015,"$target" seq:3000,"$target"
expect_status "load" 0

expect_probe "flood: no tunnel hangs" flood hung 0
expect_probe "flood: the driver's own limit was not reached" flood stopped "<missing>"
flood_ok="$(probe_value flood ok)"
flood_refused="$(probe_value flood refused)"
[[ "$flood_ok" =~ ^[0-9]+$ ]] && [ "$flood_ok" -gt 600 ] || fail "flood: only [$flood_ok] tunnels were carried at once"
[[ "$flood_refused" =~ ^[0-9]+$ ]] && [ "$flood_refused" -gt 0 ] ||
  fail "flood: nothing was refused ([$flood_refused]): the relay's limit was never reached"
expect_probe "flood: a new tunnel once they are closed" flood after ok

expect_probe "sequential tunnels" seq ok 3000
expect_probe "sequential tunnels" seq failed 0
expect_probe "sequential tunnels" seq first-error none
echo "flood took $(probe_value flood seconds) s, the sequential tunnels $(probe_value seq seconds) s"

run_again_unprivileged
finish
