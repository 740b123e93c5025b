#!/usr/bin/env bash
# The identity library against the real Secret Service: a private session bus
# (dbus-run-session), gnome-keyring unlocked with a password on its standard
# input, and the real secret-tool. The checks themselves are GoogleTest cases
# in tests/unit/identity/secret_service_live.cpp.
source "$(dirname "$0")/common.bash"

LIVE="$VESK_BUILD_DIR/tests/identity_secret_service_live"
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    fail "$tool is not installed (scripts/install-deps installs it)"
  fi
done
[ -x "$LIVE" ] || fail "the live test program is not built ($LIVE)"
[ "$FAILURES" -eq 0 ] || finish

# The keyring keeps its files under HOME and its socket under XDG_RUNTIME_DIR.
export HOME="$SCRATCH/home" XDG_RUNTIME_DIR="$SCRATCH/run"
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
cd "$SCRATCH" || exit 1
dbus-run-session -- sh -c '
  printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 99
  exec "$0"' "$LIVE" 2>&1 | grep -v "Failed to set fd limit"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || fail "the Secret Service checks failed (status $status)"
finish
