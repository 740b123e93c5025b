#!/usr/bin/env bash
# `vesk-launcher doctor` through the built binary: on this machine every line
# is ok and the status is 0, also for an unprivileged user (whose bwrap must
# create a user namespace itself); with PATH or the launcher's variables
# pointing at missing programs and places, the matching lines warn or fail,
# the others stay ok, and any fail makes the status 1.
source "$(dirname "$0")/common.bash"

RUN="$SCRATCH/run"
mkdir -m 700 "$RUN"

# The runtime directory doctor checks is /run/user/<uid>, where the gate and
# the proxy put their sockets. As root each run gets a /run/user of its own
# (a private tmpfs), holding that directory with the mode asked for ("none":
# no directory); otherwise the login session's directory is used as it is.
# session MODE USER CMD...: runs CMD so.
session() {
  local mode="$1" owner="$2"
  shift 2
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /run/user || exit 99
    if [ "$1" != none ]; then install -d -m "$1" -o "$2" "/run/user/$(id -u "$2")" || exit 99; fi
    shift 2
    exec "$@"' sh "$mode" "$owner" "$@"
}
if [ "$(id -u)" -ne 0 ] && [ ! -d "/run/user/$(id -u)" ]; then
  fail "/run/user/$(id -u) is missing: log in through a session that creates it"
fi
ME="$(id -un)"
BASE_ENV=(session 700 "$ME" env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$SCRATCH/home" "XDG_RUNTIME_DIR=$RUN")
CHECKS=(bwrap "user namespaces" landlock seccomp xdg-dbus-proxy secret-tool "runtime bundles" "runtime directory"
  registries)

# line NAME: the output line of check NAME.
line() { grep -F -- " $1: " <<<"$OUT" | head -1; }

# expect_lines LABEL NAME=STATUS...: the named checks have those statuses,
# every other check is ok, and there is one line per check.
expect_lines() {
  local label="$1" name status expected
  shift
  expect_eq "$label: one line per check" "$(wc -l <<<"$OUT")" "${#CHECKS[@]}"
  for name in "${CHECKS[@]}"; do
    status=ok
    for expected in "$@"; do [ "${expected%%=*}" == "$name" ] && status="${expected#*=}"; done
    case "$(line "$name")" in
      "$status "*) ;;
      *) fail "$label: expected $name to be $status, got [$(line "$name")]" ;;
    esac
  done
}

run_capture "${BASE_ENV[@]}" "$L" doctor
expect_status "healthy host" 0
expect_lines "healthy host"
expect_contains "bwrap version" "$(line bwrap)" "bubblewrap "
expect_not_contains "no hints when ok" "$OUT" " — "

# Programs missing from PATH: the launcher goes on with less, so they warn.
run_capture session 700 "$ME" env -i "PATH=$SCRATCH/empty" "HOME=$SCRATCH/home" "XDG_RUNTIME_DIR=$RUN" "$L" doctor
expect_status "PATH without helpers" 0
expect_lines "PATH without helpers" xdg-dbus-proxy=warn secret-tool=warn
expect_contains "hint names the package" "$(line secret-tool)" "libsecret-tools"

# The proxy variable naming a missing file falls back to PATH; naming a file wins.
run_capture "${BASE_ENV[@]}" VESK_LAUNCHER_DBUS_PROXY_BIN="$SCRATCH/missing" "$L" doctor
expect_lines "proxy variable naming a missing file"
touch "$SCRATCH/proxy"
run_capture "${BASE_ENV[@]}" "PATH=$SCRATCH/empty" VESK_LAUNCHER_DBUS_PROXY_BIN="$SCRATCH/proxy" "$L" doctor
expect_contains "proxy variable naming a file" "$(line xdg-dbus-proxy)" "ok   xdg-dbus-proxy: $SCRATCH/proxy"

# Places: a missing runtime directory warns (and says how to get one); one
# open to others warns; XDG_RUNTIME_DIR does not stand in for it (the gate
# and the proxy never use it); a broken registry or none at all fails, with
# status 1.
if [ "$(id -u)" -eq 0 ]; then
  run_capture session none "$ME" env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$SCRATCH/home" \
    "XDG_RUNTIME_DIR=$RUN" "$L" doctor
  expect_status "no runtime directory" 0
  expect_lines "no runtime directory" "runtime directory=warn"
  expect_contains "missing directory named" "$(line "runtime directory")" "/run/user/0 is missing"
  expect_contains "hint says how to create it" "$(line "runtime directory")" "install -d -m 0700 -o 0 /run/user/0"
  run_capture session 755 "$ME" env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$SCRATCH/home" \
    "XDG_RUNTIME_DIR=$RUN" "$L" doctor
  expect_lines "runtime directory open to others" "runtime directory=warn"
  expect_contains "mode shown" "$(line "runtime directory")" "mode 0755"
else
  echo "SKIP: the runs without /run/user/<uid> need root to mount a /run/user of their own"
fi
mkdir -p "$SCRATCH/sys-apps"
echo 'entry = "x"' >"$SCRATCH/sys-apps/registry.toml"
run_capture "${BASE_ENV[@]}" "VESK_APPS_SYSTEM_DIR=$SCRATCH/sys-apps" "$L" doctor
expect_status "malformed registry" 1
expect_lines "malformed registry" registries=fail
run_capture session 700 "$ME" env -i "PATH=/usr/bin:/bin" "XDG_RUNTIME_DIR=$RUN" "$L" doctor
expect_status "no HOME" 1
expect_lines "no HOME" registries=fail

# As an unprivileged user: bwrap has to create the user namespace itself.
if [ "$(id -u)" -eq 0 ]; then
  user=vesktest
  if ! id "$user" >/dev/null 2>&1 && ! useradd -m "$user" && ! id "$user" >/dev/null 2>&1; then
    fail "could not create the user $user"
  else
    chmod 711 "$SCRATCH"
    cp "$L" "$SCRATCH/vesk-launcher"
    chmod 755 "$SCRATCH/vesk-launcher"
    mkdir -m 700 "$SCRATCH/user-run" "$SCRATCH/user-home"
    chown "$user" "$SCRATCH/user-run" "$SCRATCH/user-home"
    run_capture session 700 "$user" setpriv "--reuid=$user" "--regid=$user" --init-groups \
      env -i "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$SCRATCH/user-home" "XDG_RUNTIME_DIR=$SCRATCH/user-run" "$SCRATCH/vesk-launcher" doctor
    expect_status "as $user" 0
    expect_lines "as $user"
    expect_contains "as $user: namespace as the user" "$(line "user namespaces")" "as uid $(id -u "$user")"
  fi
else
  echo "SKIP: the run as another user needs root; this run is uid $(id -u)"
fi

exit $((FAILURES > 0))
