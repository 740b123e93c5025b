#!/usr/bin/env bash
# Gated network access seen from inside the real sandbox: an app granted one
# host reaches it through the proxy variables (HTTP_PROXY for http://, and
# ALL_PROXY for a scheme without its own variable) from its first request,
# and nothing else: other hosts are refused by the gate, other ports by
# Landlock. Without a grant there is no gate and no proxy variable; with
# VESK_LAUNCHER_NET_GATE=off the app shares the host network; a gate that
# cannot start refuses the launch. The app is /usr/bin/curl itself, made
# visible by a read grant. Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

if [ ! -x /usr/bin/curl ] || [ ! -x /usr/bin/python3 ]; then
  fail "curl and python3 are needed (scripts/install-deps)"
  finish
fi

# The gate's socket lives in /run/user/<uid>, which a login session provides.
if [ ! -d "/run/user/$(id -u)" ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 700 "/run/user/0"; else fail "/run/user/$(id -u) is missing"; fi
fi

# --- a host HTTP server, reachable by the name "localhost" ------------------
mkdir -p "$SCRATCH/www"
echo "hello from the host" >"$SCRATCH/www/hello.txt"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$SCRATCH/www" >"$SCRATCH/www.out" 2>/dev/null &
www_pid=$!
at_exit "kill $www_pid 2>/dev/null"
WWW_PORT=""
for _ in $(seq 100); do
  WWW_PORT="$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\) .*/\1/p' "$SCRATCH/www.out")"
  [ -n "$WWW_PORT" ] && break
  sleep 0.05
done
[ -n "$WWW_PORT" ] || { fail "the HTTP server did not start"; finish; }
start_host_listener

# --- packages and grants --------------------------------------------------
curl_manifest() {  # FILE ID MODE
  printf 'package_id = "%s"\n[package]\nkind = "service"\n[entrypoint]\nbin = "/usr/bin/curl"\ntype = "both"\n' "$2" \
    >"$1"
  printf '[sandbox.net]\nmode = "%s"\n' "$3" >>"$1"
}
host_grant() {  # ID PATTERN
  printf '{"subject":{"Principal":{"App":"%s"}},"scope":{"NetHost":"%s"},"effect":"Grant","verb":"Read"}' "$1" "$2"
}
curl_manifest "$SCRATCH/curl.toml" org.test.Curl off
printf '[%s,%s]' "$(grant_record org.test.Curl /usr/bin/curl Read)" "$(host_grant org.test.Curl localhost)" \
  >"$SCRATCH/curl-grants.json"
manifest "$SCRATCH/probe.toml" org.test.Probe service '[sandbox.net]' 'mode = "off"'
printf '[%s]' "$(host_grant org.test.Probe localhost)" >"$SCRATCH/probe-grants.json"

curl_app() {  # [NAME=VALUE...] -- CURL ARGS...
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  service "${vars[@]}" "$SCRATCH/curl.toml" --capabilities "$SCRATCH/curl-grants.json" -- -sS --max-time 30 "$@"
}
allowed_line="INFO launcher::netgate: egress allowed host=localhost port=$WWW_PORT"
denied_line="WARN launcher::netgate: egress DENIED: the app asked for a host it was not granted"

# --- the granted host, through HTTP_PROXY, first request ------------------
curl_app -- -f "http://localhost:$WWW_PORT/hello.txt"
expect_status "HTTP_PROXY fetch" 0
expect_contains "HTTP_PROXY fetch" "$OUT" "hello from the host"
expect_contains "HTTP_PROXY fetch goes through the gate" "$OUT" "$allowed_line tunnel=false"
expect_contains "plan" "$OUT" "INFO vesk_launcher::netgate: egress resolved gated=true hosts=localhost shares_host_network=false"
expect_contains "gate" "$OUT" "INFO launcher::netgate: egress gate listening; the sandbox netns stays empty"
expect_contains "relay" "$ERR" "vesk-sandbox-exec: egress relay on 127.0.0.1:9050 → /run/vesk/net/gate.sock"
expect_contains "executor report" "$ERR" "net_restricted=false, gate_port=Some(9050))"

# HTTPS_PROXY is used for https:// URLs: a CONNECT tunnel (no TLS server
# here, so the handshake fails after the tunnel was opened).
curl_app -- "https://localhost:$WWW_PORT/"
expect_contains "HTTPS_PROXY opens a CONNECT tunnel" "$OUT" "$allowed_line tunnel=true"

# ALL_PROXY (socks5h) serves schemes without a variable of their own; a
# gopher selector carries a complete HTTP request to the same server.
curl_app -- "gopher://localhost:$WWW_PORT/_GET%20/hello.txt%20HTTP/1.0%0D%0A%0D%0A"
expect_status "ALL_PROXY fetch" 0
expect_contains "ALL_PROXY fetch" "$OUT" "hello from the host"
[ "$(grep -cxF "$allowed_line" <<<"$OUT")" -eq 1 ] || fail "ALL_PROXY fetch: no SOCKS5 'egress allowed' line: $OUT"

# --- other hosts ------------------------------------------------------------
# name | curl arguments | curl exit status
denied_cases=(
  "literal address, HTTP_PROXY|-f http://127.0.0.1:$WWW_PORT/hello.txt|22"
  "other name, HTTP_PROXY|-f http://ungranted.example:$WWW_PORT/|22"
  "other name, CONNECT|https://ungranted.example/|56"
  "other name, ALL_PROXY|gopher://ungranted.example:$WWW_PORT/_x|97"
)
for row in "${denied_cases[@]}"; do
  IFS='|' read -r name args status <<<"$row"
  # shellcheck disable=SC2086
  curl_app -- $args
  expect_status "$name" "$status"
  expect_not_contains "$name" "$OUT" "hello from the host"
  expect_contains "$name" "$OUT" "$denied_line"
done

# --- device-local addresses: only for a name the user granted exactly -------
# A package that lists a name under a granted pattern does not make it an
# exact grant (its vendor's DNS could point it at this device).
curl_manifest "$SCRATCH/curl-list.toml" org.test.Curl allowlist
printf 'hosts = ["localhost"]\n' >>"$SCRATCH/curl-list.toml"
# grant | curl exit status | the "egress DROPPED" warning (1) or the file (0)
exact_cases=(".localhost|22|1" "localhost|0|0")
for row in "${exact_cases[@]}"; do
  IFS='|' read -r pattern status dropped <<<"$row"
  name="manifest lists localhost, grant $pattern"
  printf '[%s,%s]' "$(grant_record org.test.Curl /usr/bin/curl Read)" "$(host_grant org.test.Curl "$pattern")" \
    >"$SCRATCH/curl-list-grants.json"
  service "$SCRATCH/curl-list.toml" --capabilities "$SCRATCH/curl-list-grants.json" -- -sS --max-time 30 -f \
    "http://localhost:$WWW_PORT/hello.txt"
  expect_status "$name" "$status"
  expect_contains "$name" "$OUT" "egress resolved gated=true hosts=localhost "
  if [ "$dropped" = 1 ]; then
    expect_contains "$name" "$OUT" "WARN launcher::netgate: egress DROPPED: the host resolves to this device"
    expect_not_contains "$name" "$OUT" "hello from the host"
  else
    expect_not_contains "$name" "$OUT" "egress DROPPED"
    expect_contains "$name" "$OUT" "hello from the host"
  fi
done

# --- what the app itself can open -------------------------------------------
# (The relay runs beside the app, not as its child.)
service "$SCRATCH/probe.toml" --capabilities "$SCRATCH/probe-grants.json" -- env connect:127.0.0.1:9050 \
  connect:"127.0.0.1:$HOST_PORT" connect:127.0.0.1:9051 listen-connect children
expect_status "probe, gated" 0
expect_probe "probe, gated: the app has no child" children any none
for var in HTTP_PROXY http_proxy HTTPS_PROXY https_proxy; do
  expect_probe "probe, gated" env "$var" "http://127.0.0.1:9050"
done
expect_probe "probe, gated" env ALL_PROXY "socks5h://127.0.0.1:9050"
expect_probe "probe, gated" env all_proxy "socks5h://127.0.0.1:9050"
expect_probe "probe, gated" env VESK_NET_GATE /run/vesk/net/gate.sock
expect_probe "the relay port" connect 127.0.0.1:9050 ok
expect_probe "another loopback port" connect "127.0.0.1:$HOST_PORT" EACCES
expect_probe "the next port" connect 127.0.0.1:9051 EACCES
expect_probe "binding a port" listen-connect bind EACCES

# --- no grant, mode "off": no network, no gate ------------------------------
service "$SCRATCH/probe.toml" -- env connect:127.0.0.1:9050
expect_status "no grant" 0
expect_contains "no grant" "$OUT" "INFO vesk_launcher::netgate: egress resolved gated=false hosts=\"\" shares_host_network=false"
expect_not_contains "no grant" "$OUT" "egress gate listening"
expect_not_contains "no grant" "$ERR" "egress relay"
for var in HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy VESK_NET_GATE; do
  expect_probe "no grant" env "$var" "<missing>"
done
expect_probe "no grant" connect 127.0.0.1:9050 EACCES

# --- VESK_LAUNCHER_NET_GATE: only "off" turns the gate off -------------------
# value | gated | the app reaches the host listener
override_cases=("off|false|ok" "0|true|EACCES" "OFF|true|EACCES")
for row in "${override_cases[@]}"; do
  IFS='|' read -r value gated reach <<<"$row"
  name="VESK_LAUNCHER_NET_GATE=$value"
  service "VESK_LAUNCHER_NET_GATE=$value" "$SCRATCH/probe.toml" --capabilities "$SCRATCH/probe-grants.json" -- \
    env connect:"127.0.0.1:$HOST_PORT"
  expect_status "$name" 0
  expect_probe "$name: host loopback" connect "127.0.0.1:$HOST_PORT" "$reach"
  if [ "$gated" = true ]; then
    expect_contains "$name" "$OUT" "egress resolved gated=true hosts=localhost shares_host_network=false"
    expect_probe "$name" env VESK_NET_GATE /run/vesk/net/gate.sock
  else
    expect_contains "$name" "$OUT" "egress resolved gated=false hosts=\"\" shares_host_network=true"
    expect_contains "$name" "$OUT" "WARN launcher::sandbox: VESK_LAUNCHER_NET_GATE=off: launching with UNRESTRICTED"
    expect_probe "$name" env VESK_NET_GATE "<missing>"
    expect_probe "$name" env HTTP_PROXY "<missing>"
  fi
done

# --- a gate that cannot start refuses the launch -----------------------------
# (root only: a private mount namespace with a read-only /run/user.)
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  run_capture unshare --mount --propagation private sh -c 'mount -t tmpfs -o ro tmpfs /run/user && exec "$@"' sh \
    env -i "${BASE_ENV[@]}" "$L" run --service --manifest "$SCRATCH/probe.toml" --payload-root "$PKG" \
    --capabilities "$SCRATCH/probe-grants.json" -- env
  expect_status "gate cannot start" 1
  expect_contains "gate cannot start" "$ERR" "vesk-launcher: refusing to launch: this app was granted access to [\"localhost\"] and that can only be enforced by brokering its traffic, but the egress gate could not start (creating the gate socket directory /run/user/0/vesk/net: Read-only file system (os error 30))."
  expect_not_contains "gate cannot start" "$OUT" "env "
fi

# The unprivileged run needs its own /run/user/<uid>, as a login session has.
if [ -z "${VESK_TEST_UNPRIVILEGED:-}" ] && [ "$(id -u)" -eq 0 ]; then
  if id vesktest >/dev/null 2>&1 || useradd -m vesktest || id vesktest >/dev/null 2>&1; then
    uid="$(id -u vesktest)"
    [ -d "/run/user/$uid" ] || install -d -m 700 -o vesktest -g vesktest "/run/user/$uid"
  fi
fi
run_again_unprivileged
finish
