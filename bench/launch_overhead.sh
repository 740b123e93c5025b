#!/usr/bin/env bash
# Launch overhead of the launcher: the median wall time of `vesk-launcher run`
# of a trivial app (the probe, exiting at once) against bwrap started directly
# with the very argument list the launcher spawns, both measured in the same
# hyperfine run. Prints the ratio; the goal is at most 1.25.
#
# Usage: [ROUNDS=3] bench/launch_overhead.sh [BUILD_DIR]   (default: $VESK_BUILD_DIR or ./build)
#
# How the direct run is made identical:
# - the argument list: with SPDLOG_LEVEL=debug the launcher logs the argv it
#   spawns ("spawning sandbox program=... argv=..."), shell-quoted; it is
#   replayed word for word. Both sides run with SPDLOG_LEVEL=debug, because
#   the launcher forwards that variable into the sandbox and so into the argv.
# - the seccomp program on descriptor 16: the launcher stages it in a memfd
#   named "vesk-launcher-seccomp" with pwrite. One launch under strace records
#   those writes byte for byte (-xx); the bytes are put back together into a
#   file, and the direct run opens that file as descriptor 16 (`16<FILE`), the
#   same content at offset 0 that bwrap reads from the launcher's memfd. So
#   the direct run loads the same filter rather than running without one.
# - the per-app directory the argv binds exists already (the recording launch
#   created it), the executor is the same launcher binary, bound by the argv.
# Both commands go through the same shell (bash: dash cannot redirect to
# descriptor 16), whose start-up hyperfine measures and subtracts.
set -euo pipefail

BUILD="$(readlink -f "${1:-${VESK_BUILD_DIR:-build}}")"
L="$BUILD/src/vesk-launcher"
PROBE="$BUILD/tests/vesk-probe"
PY=/usr/bin/python3
for tool in hyperfine strace "$PY"; do
  command -v "$tool" >/dev/null || { echo "launch_overhead: needs $tool" >&2; exit 2; }
done
[ -x "$L" ] && [ -x "$PROBE" ] || { echo "launch_overhead: build $L and $PROBE first" >&2; exit 2; }

W="$(mktemp -d /tmp/vesk-bench.XXXXXX)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/pkg/bin" "$W/home"
cp "$PROBE" "$W/pkg/bin/probe"
printf 'package_id = "org.bench.Trivial"\n[package]\nkind = "service"\n[entrypoint]\nbin = "bin/probe"\ntype = "both"\n' \
  >"$W/m.toml"
cd "$W"
ENV=(env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$W/home" "SPDLOG_LEVEL=debug")
LAUNCH=("$L" run --service --manifest "$W/m.toml" --payload-root "$W/pkg" -- exit:0)

# 1. One recorded launch: the argv from the debug log, the filter from strace.
"${ENV[@]}" strace -f -qq -o "$W/trace" -e trace=memfd_create,pwrite64 -xx -s 1048576 "${LAUNCH[@]}" \
  >"$W/log" 2>"$W/err" || { echo "launch_overhead: the recorded launch failed:" >&2; cat "$W/err" >&2; exit 1; }

# With -xx strace writes every string as \xHH escapes, the memfd's name too.
name_hex="$(printf 'vesk-launcher-seccomp' | od -An -tx1 | tr -d ' \n' | sed 's/../\\\\x&/g')"
memfd="$(sed -n "s/.*memfd_create(\"$name_hex\", [^)]*) = \\([0-9][0-9]*\\)\$/\\1/p" "$W/trace" | head -n1)"
[ -n "$memfd" ] || { echo "launch_overhead: no seccomp memfd in the trace" >&2; exit 1; }
: >"$W/filter.bpf"
size=0
re="pwrite64\\($memfd, \"((\\\\x[0-9a-f]{2})*)\", ([0-9]+), ([0-9]+)\\) = ([0-9]+)\$"
while IFS= read -r line; do
  [[ "$line" =~ $re ]] || continue
  bytes="${BASH_REMATCH[1]}" len="${BASH_REMATCH[3]}" off="${BASH_REMATCH[4]}" written="${BASH_REMATCH[5]}"
  if [ "$off" -ne "$size" ] || [ "$written" -ne "$len" ]; then
    echo "launch_overhead: unexpected partial or out-of-order filter write: $line" >&2
    exit 1
  fi
  printf '%b' "$bytes" >>"$W/filter.bpf"
  size=$((size + len))
done <"$W/trace"
[ "$size" -gt 0 ] && [ $((size % 8)) -eq 0 ] && [ "$(stat -c %s "$W/filter.bpf")" -eq "$size" ] ||
  { echo "launch_overhead: the recorded filter is not a whole BPF program ($size bytes)" >&2; exit 1; }

logline="$(grep -m1 'spawning sandbox program=' "$W/log")" ||
  { echo "launch_overhead: no debug line with the argv" >&2; exit 1; }
program="$(sed 's/.* program=\([^ ]*\) argv=.*/\1/' <<<"$logline")"
quoted="${logline#* argv=\"}"
quoted="${quoted%\"}"
quoted="${quoted//\\\"/\"}"
quoted="${quoted//\\\\/\\}"
eval "argv=($quoted)"
[ "${argv[1]} ${argv[2]}" = "--seccomp 16" ] || { echo "launch_overhead: unexpected argv: $quoted" >&2; exit 1; }
direct="$(printf '%q ' "$program" "${argv[@]:1}") 16<$(printf '%q' "$W/filter.bpf")"
via_launcher="$(printf '%q ' "${LAUNCH[@]}")"

# 2. The replay must do what the launch does: start the probe and exit 0,
# under the filter (the probe's last argument swapped for its syscall check).
"${ENV[@]}" bash -c "$direct" >/dev/null 2>"$W/err" ||
  { echo "launch_overhead: the direct bwrap run failed:" >&2; cat "$W/err" >&2; exit 1; }
check="$(printf '%q ' "$program" "${argv[@]:1:${#argv[@]}-2}" syscalls) 16<$(printf '%q' "$W/filter.bpf")"
"${ENV[@]}" bash -c "$check" 2>/dev/null | grep -qx 'syscalls mmap_rwx: EPERM' ||
  { echo "launch_overhead: the direct bwrap run does not load the recorded filter" >&2; exit 1; }

# 3. Both in one hyperfine run, in a few rounds: hyperfine times one command
# after the other, so a load change on a shared machine would favour one side;
# each round gives its own ratio and the median round is reported.
ROUNDS="${ROUNDS:-3}"
for round in $(seq "$ROUNDS"); do
  "${ENV[@]}" hyperfine --shell=bash --warmup 10 --min-runs 60 --style basic --export-json "$W/round-$round.json" \
    -n vesk-launcher "$via_launcher" -n bwrap-direct "$direct"
done

"$PY" - "$W"/round-*.json <<'PY'
import json, statistics, sys
rounds = []
for path in sys.argv[1:]:
    r = {x["command"]: x["median"] for x in json.load(open(path))["results"]}
    rounds.append((r["vesk-launcher"] / r["bwrap-direct"], r["vesk-launcher"], r["bwrap-direct"]))
for i, (ratio, launcher, direct) in enumerate(rounds, 1):
    print(f"round {i}: median vesk-launcher {launcher * 1e3:.2f} ms, bwrap direct {direct * 1e3:.2f} ms, ratio {ratio:.3f}")
ratio = statistics.median(r[0] for r in rounds)
print(f"launch overhead ratio (median round) {ratio:.3f}; goal <= 1.25: {'met' if ratio <= 1.25 else 'NOT met'}")
PY
