#!/usr/bin/env bash
# Egress benchmark: an app's traffic through the in-sandbox relay and the
# launcher's gate, against curl fetching directly on the host and against
# microsocks as a one-hop SOCKS5 proxy on the host, interleaved round by
# round in one run.
#   bulk:  a 256 MiB GET from a local HTTP server (curl's speed_download)
#   setup: 100 small GETs, one new connection each (curl's time_total per
#          request); the overhead is the median minus the direct median
# The sandboxed side is /usr/bin/curl as a packaged app granted "localhost",
# using its HTTP_PROXY variable (relay on 127.0.0.1:9050, then the gate).
# Goals: bulk >= 0.5 x direct and >= 1.0 x microsocks; setup overhead <= 1 ms.
#
# Usage: [ROUNDS=10] [SETUP_REQUESTS=100] bench/egress.sh [BUILD_DIR]
set -euo pipefail

BUILD="$(readlink -f "${1:-${VESK_BUILD_DIR:-build}}")"
L="$BUILD/src/vesk-launcher"
HERE="$(dirname "$(readlink -f "$0")")"
ROUNDS="${ROUNDS:-10}"
SETUP_REQUESTS="${SETUP_REQUESTS:-100}"
PY=/usr/bin/python3
for tool in curl microsocks "$PY"; do
  command -v "$tool" >/dev/null || { echo "egress bench: needs $tool (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$L" ] || { echo "egress bench: build $L first" >&2; exit 2; }
[ -d "/run/user/$(id -u)" ] || { echo "egress bench: /run/user/$(id -u) is missing" >&2; exit 2; }

W="$(mktemp -d /tmp/vesk-bench.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/pkg" "$W/home"
cd "$W"

head -c $((256 * 1024 * 1024)) /dev/zero >"$W/big"
"$PY" -u "$HERE/egress_server.py" "$W/big" >"$W/server.port" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$W/server.port" ] && break; sleep 0.05; done
PORT="$(head -n1 "$W/server.port")"
SOCKS_PORT=$((PORT + 1))
while (exec 3<>"/dev/tcp/127.0.0.1/$SOCKS_PORT") 2>/dev/null; do SOCKS_PORT=$((SOCKS_PORT + 1)); done
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$SOCKS_PORT") 2>/dev/null && break; sleep 0.05; done

printf 'package_id = "org.bench.Curl"\n[package]\nkind = "service"\n[entrypoint]\nbin = "/usr/bin/curl"\ntype = "both"\n[sandbox.net]\nmode = "off"\n' \
  >"$W/curl.toml"
grant() { printf '{"subject":{"Principal":{"App":"org.bench.Curl"}},"scope":{"%s":"%s"},"effect":"Grant","verb":"Read"}' "$1" "$2"; }
printf '[%s,%s]' "$(grant FsPath /usr/bin/curl)" "$(grant NetHost localhost)" >"$W/grants.json"

BIG="http://localhost:$PORT/big"
SMALL="http://localhost:$PORT/small?[1-$SETUP_REQUESTS]"
CURL_BULK=(-s -o /dev/null -w '%{speed_download}\n')
CURL_SETUP=(-s -o /dev/null -w '%{time_total}\n')

# Numbers only: the sandboxed run shares stdout with the launcher's log lines.
numbers() { grep -E '^[0-9]+(\.[0-9]+)?$' || true; }
direct() { env -i PATH=/usr/bin:/bin curl --noproxy '*' "$@" | numbers; }
socks() { env -i PATH=/usr/bin:/bin curl --socks5-hostname "127.0.0.1:$SOCKS_PORT" "$@" | numbers; }
gated() {
  env -i PATH=/usr/bin:/bin "HOME=$W/home" SPDLOG_LEVEL=warn "$L" run --service --manifest "$W/curl.toml" \
    --payload-root "$W/pkg" --capabilities "$W/grants.json" -- "$@" 2>/dev/null | numbers
}

for path in direct socks gated; do : >"$W/bulk.$path"; : >"$W/setup.$path"; done
for round in $(seq "$ROUNDS"); do
  for path in direct socks gated; do
    "$path" "${CURL_BULK[@]}" "$BIG" >>"$W/bulk.$path"
    "$path" "${CURL_SETUP[@]}" "$SMALL" >>"$W/setup.$path"
  done
  echo "round $round of $ROUNDS done" >&2
done

median() { sort -g "$1" | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
for path in direct socks gated; do
  [ -s "$W/bulk.$path" ] && [ -s "$W/setup.$path" ] || { echo "egress bench: no results for $path" >&2; exit 1; }
done
bd="$(median "$W/bulk.direct")" bs="$(median "$W/bulk.socks")" bg="$(median "$W/bulk.gated")"
sd="$(median "$W/setup.direct")" ss="$(median "$W/setup.socks")" sg="$(median "$W/setup.gated")"
awk -v bd="$bd" -v bs="$bs" -v bg="$bg" -v sd="$sd" -v ss="$ss" -v sg="$sg" -v r="$ROUNDS" -v n="$SETUP_REQUESTS" 'BEGIN {
  printf "bulk 256 MiB, median of %d (MiB/s): direct %.0f  microsocks %.0f  relay+gate %.0f\n", r, bd/1048576, bs/1048576, bg/1048576
  printf "  relay+gate / direct     = %.2f  (goal >= 0.5)\n", bg/bd
  printf "  relay+gate / microsocks = %.2f  (goal >= 1.0)\n", bg/bs
  printf "connection setup, median of %d x %d requests (ms): direct %.3f  microsocks %.3f  relay+gate %.3f\n", r, n, sd*1000, ss*1000, sg*1000
  printf "  relay+gate overhead = %.3f ms  (goal <= 1 ms); microsocks overhead = %.3f ms\n", (sg-sd)*1000, (ss-sd)*1000
}'
