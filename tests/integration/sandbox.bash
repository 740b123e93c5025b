# Fixtures for the tests that start the real sandbox and look at it from
# inside with the probe (sourced, not run). Every launch gets a clean
# environment (`env -i`) so that what the app sees is what the test chose.
source "$(dirname "${BASH_SOURCE[0]}")/common.bash"
SCRIPT="$(readlink -f "$0")"  # before the cd below

PROBE="$VESK_BUILD_DIR/tests/vesk-probe"
if [ ! -x "$PROBE" ] || [ ! -x "$L" ]; then
  echo "FAIL: the launcher or the probe is not built ($L, $PROBE)" >&2
  exit 1
fi
if [ -n "${VESK_TEST_UNPRIVILEGED:-}" ]; then TEST_LABEL="as $(id -un)"; fi

# bwrap falls back to the app's HOME when the working directory does not
# exist inside the sandbox; starting from $SCRATCH (hidden under the
# sandbox's own /tmp) makes that fallback, and so PWD, predictable.
cd "$SCRATCH" || exit 1

PKG="$SCRATCH/pkg"                    # the payload: just the probe
HOST_HOME="$SCRATCH/home"             # the launching user's home
DATA="$HOST_HOME/.local/share"        # its data home
mkdir -p "$PKG/bin" "$HOST_HOME"
cp "$PROBE" "$PKG/bin/probe"
BASE_ENV=("PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$HOST_HOME")

# app_dir ID [ROOM]: the host directory of an app's per-room state.
app_dir() {
  printf '%s' "$DATA/vesk-rooms/${2:-personal}/$1"
}

# manifest FILE ID KIND [TOML LINE...]: a package whose entrypoint is the probe.
manifest() {
  local file="$1" id="$2" kind="$3"
  shift 3
  {
    printf 'package_id = "%s"\n[package]\nkind = "%s"\n' "$id" "$kind"
    printf '[entrypoint]\nbin = "bin/probe"\ntype = "both"\n'
    if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi
  } >"$file"
}

# launch [NAME=VALUE...] ARGS...: runs the launcher with BASE_ENV plus the
# given variables and nothing else; results as for run_capture.
launch() {
  local vars=()
  while [ $# -gt 0 ] && [[ "$1" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    vars+=("$1")
    shift
  done
  run_capture env -i "${BASE_ENV[@]}" "${vars[@]}" "$L" "$@"
}

# service [NAME=VALUE...] MANIFEST [OPTION...] -- CHECK...: a service launch
# of the probe package, whose trailing arguments reach the probe.
service() {
  local vars=()
  while [ $# -gt 0 ] && [[ "$1" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    vars+=("$1")
    shift
  done
  local m="$1"
  shift
  launch "${vars[@]}" run --service --manifest "$m" --payload-root "$PKG" "$@"
}

# grant_record ID PATH VERB: one capability override granting PATH to ID.
grant_record() {
  printf '{"subject":{"Principal":{"App":"%s"}},"scope":{"FsPath":"%s"},"effect":"Grant","verb":"%s"}' "$1" "$2" "$3"
}

# count_lines PREFIX TEXT: how many lines of TEXT begin with PREFIX.
count_lines() {
  local n=0 line
  while IFS= read -r line; do
    [[ "$line" == "$1"* ]] && n=$((n + 1))
  done <<<"$2"
  echo "$n"
}

# start_host_listener: a TCP listener on the host's 127.0.0.1 that the host
# itself can reach; its port in HOST_PORT (empty when none could be started).
HOST_PORT=""
start_host_listener() {
  local py=/usr/bin/python3
  if [ ! -x "$py" ]; then
    echo "SKIP: no $py for a host listener; loopback checks use an unused port"
    HOST_PORT=1
    return
  fi
  "$py" -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
time.sleep(300)' >"$SCRATCH/listener.port" &
  local pid=$!
  at_exit "kill $pid 2>/dev/null"
  for _ in $(seq 50); do
    HOST_PORT="$(cat "$SCRATCH/listener.port")"
    [ -n "$HOST_PORT" ] && break
    sleep 0.05
  done
  if [ -z "$HOST_PORT" ] || ! (exec 3<>"/dev/tcp/127.0.0.1/$HOST_PORT") 2>/dev/null; then
    fail "host listener: not reachable from the host"
    HOST_PORT=1
  fi
}

# run_again_unprivileged: CI runs as root, the platform runs the launcher as
# the logged-in user. As root, run the calling script once more as the user
# vesktest (created when missing) and count its failure as ours.
run_again_unprivileged() {
  [ -n "${VESK_TEST_UNPRIVILEGED:-}" ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the run as an unprivileged user needs root; this run already is uid $(id -u)"
    return
  fi
  local user=vesktest
  # (Another script may be creating the user at the same moment.)
  if ! id "$user" >/dev/null 2>&1 && ! useradd -m "$user" && ! id "$user" >/dev/null 2>&1; then
    fail "could not create the user $user"
    return
  fi
  local as_user=(setpriv "--reuid=$user" "--regid=$user" --init-groups)
  local script here build="$VESK_BUILD_DIR" source="$VESK_SOURCE_DIR"
  script="$SCRIPT"
  here="$(dirname "$script")"
  if ! (cd / && "${as_user[@]}" test -x "$L" -a -r "$PROBE" -a -r "$script" -a -r "$here/common.bash" \
    -a -r "$here/sandbox.bash"); then
    # The user cannot reach the build or the sources: give it copies.
    local stage="$SCRATCH/unprivileged"
    chmod 711 "$SCRATCH"
    mkdir -p -m 755 "$stage/build/src" "$stage/build/tests" "$stage/source/tests/integration"
    cp "$L" "$(dirname "$L")/vesk-sandbox-exec" "$stage/build/src/"
    cp "$PROBE" "$stage/build/tests/"
    if [ -x "$build/tests/tools/vesk-identity-fixture" ]; then
      mkdir -p -m 755 "$stage/build/tests/tools"
      cp "$build/tests/tools/vesk-identity-fixture" "$stage/build/tests/tools/"
    fi
    cp "$script" "$here/common.bash" "$here/sandbox.bash" "$stage/source/tests/integration/"
    [ -f "$here/gallery.bash" ] && cp "$here/gallery.bash" "$stage/source/tests/integration/"
    if [ -d "$source/tests/fixtures/gallery" ]; then
      mkdir -p -m 755 "$stage/source/tests/fixtures"
      cp -r "$source/tests/fixtures/gallery" "$stage/source/tests/fixtures/"
    fi
    chmod -R a+rX "$stage"
    build="$stage/build"
    source="$stage/source"
    script="$source/tests/integration/$(basename "$script")"
  fi
  echo "--- the same checks as $user"
  local home
  home="$(getent passwd "$user" | cut -d: -f6)"
  (cd / && "${as_user[@]}" env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$home" \
    "VESK_BUILD_DIR=$build" "VESK_SOURCE_DIR=$source" VESK_TEST_UNPRIVILEGED=1 bash "$script") ||
    fail "the checks failed when run as $user"
}
