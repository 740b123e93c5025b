#!/usr/bin/env bash
# The identity signing broker seen from inside the real sandbox: the probe
# talks to descriptor 15 and asks for the description and for signatures,
# which are verified on the host against the record's key. Also: the store's
# active identity is secured before the launch, threshold and verify-only
# identities refuse to sign, an oversized frame gives the app end of stream
# (it does not hang), read-only participation starts no broker, and broken
# records refuse the launch; in a session with gnome-keyring the key goes
# into the Secret Service. Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

FIXTURE="$VESK_BUILD_DIR/tests/tools/vesk-identity-fixture"
[ -x "$FIXTURE" ] || { fail "the record maker is not built ($FIXTURE)"; finish; }
manifest "$SCRATCH/probe.toml" org.test.Probe service
STORE="$HOST_HOME/.config/vesk/identity"
mkdir -p "$STORE"

# record NAME FIXTURE-ARGS...: writes a private record file.
record() {
  local file="$1"
  shift
  (umask 077 && "$FIXTURE" "$@" >"$file") || fail "could not make the record $file"
}

# --- the store's active identity --------------------------------------------
record "$STORE/primary.json" single 17 "Probe User"
service "$SCRATCH/probe.toml" -- env fds broker:describe "broker:sign=hello sandbox" broker:sign= broker:op=7 \
  broker:describe
expect_status "authored launch" 0
expect_probe "broker variable" env VESK_IDENTITY_BROKER_FD 15
expect_contains "descriptor 15 is open" "$(probe_value fds open)" "15"
key_json="$("$FIXTURE" public-key 17 | sed 's/../&,/g; s/,$//' | sed -E 's/([0-9a-f]{2})/$((16#\1))/g')"
key_json="$(eval "echo $key_json")"
expect_probe "describe" broker describe \
  "0 {\"display_name\":\"Probe User\",\"avatar_color\":[12,34,56],\"group_public_key\":[$key_json],\"threshold\":1,\"total_shares\":1,\"share_index\":0,\"single_device\":true}"
sig="$(probe_value broker "sign=hello sandbox")"
[[ "$sig" == "0 "* ]] || fail "sign: got [$sig]"
"$FIXTURE" verify 17 "${sig#0 }" "hello sandbox" || fail "sign: the signature does not verify against the record's key"
empty_sig="$(probe_value broker "sign=")"
"$FIXTURE" verify 17 "${empty_sig#0 }" "" || fail "sign of the empty message: [$empty_sig] does not verify"
expect_probe "unsupported operation" broker op=7 "1 unsupported identity broker operation"
# The record was secured into the store's file fallback before the launch
# (no Secret Service on this session).
expect_contains "record secured" "$(cat "$STORE/primary.json")" '"backend": "broker-file-v1"'
expect_not_contains "no key left in the record" "$(cat "$STORE/primary.json")" "secret_bytes"
[ -f "$STORE/secrets/$("$FIXTURE" public-key 17).key" ] || fail "the key file is not in the store's secrets"

# An oversized frame ends the connection: the app reads end of stream.
service "$SCRATCH/probe.toml" -- broker:oversized broker:describe
expect_status "oversized frame" 0
expect_probe "oversized frame" broker oversized eof
expect_probe "after the oversized frame" broker describe EPIPE

# --- in a session with a Secret Service ------------------------------------------
# gnome-keyring, unlocked, on a private session bus: the record is secured
# into the keyring through the real secret-tool, and the broker signs with the
# key it looks up there.
KEYRING_HOME="$SCRATCH/keyring-home"
mkdir -p -m 700 "$KEYRING_HOME/.config/vesk/identity" "$SCRATCH/keyring-run"
record "$KEYRING_HOME/.config/vesk/identity/primary.json" single 23 "Keyring User"
run_capture env "HOME=$KEYRING_HOME" "XDG_RUNTIME_DIR=$SCRATCH/keyring-run" dbus-run-session -- sh -c '
  printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 99
  exec env -i "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" "$@"' sh \
  "${BASE_ENV[@]/#HOME=*/HOME=$KEYRING_HOME}" "$L" run --service --manifest "$SCRATCH/probe.toml" --payload-root "$PKG" \
  -- "broker:sign=from the keyring"
expect_status "keyring launch" 0
expect_contains "secured into the keyring" "$(cat "$KEYRING_HOME/.config/vesk/identity/primary.json")" \
  '"backend": "secret-service-v1"'
[ -e "$KEYRING_HOME/.config/vesk/identity/secrets/$("$FIXTURE" public-key 23).key" ] &&
  fail "keyring launch: the key also went into the file fallback"
keyring_sig="$(probe_value broker "sign=from the keyring")"
"$FIXTURE" verify 23 "${keyring_sig#0 }" "from the keyring" ||
  fail "keyring launch: [$keyring_sig] does not verify against the record's key"

# --- refusals to sign -------------------------------------------------------
record "$SCRATCH/threshold.json" threshold
service "$SCRATCH/probe.toml" --identity "$SCRATCH/threshold.json" -- broker:sign=x broker:describe
expect_status "threshold identity" 0
expect_probe "threshold identity" broker sign=x "1 threshold signature requires a confirmed broker quorum"
expect_contains "threshold describe" "$(probe_value broker describe)" '"threshold":2,"total_shares":3,"share_index":1,"single_device":false}'

record "$SCRATCH/viewer.json" verify-only 17
service "$SCRATCH/probe.toml" --identity "$SCRATCH/viewer.json" -- broker:sign=x
expect_probe "verify-only identity" broker sign=x "1 threshold signing requires the multi-device orchestrator"

# --- no broker ----------------------------------------------------------------
# A workspace launch without authorship is a read-only participant.
service "$SCRATCH/probe.toml" --workspace-id room -- env fds broker:describe
expect_status "read-only participant" 0
expect_probe "read-only participant" broker describe "no broker"
expect_not_contains "read-only participant: descriptor 15" ",$(probe_value fds open)," ",15,"

# --- refused launches -----------------------------------------------------------
record "$SCRATCH/short.json" single 17 Short
sed -i '0,/"secret_bytes": \[/{//!b};/"secret_bytes": \[/{n;d}' "$SCRATCH/short.json"  # drop one secret byte
service "$SCRATCH/probe.toml" --identity "$SCRATCH/short.json" -- env
expect_status "short secret" 1
expect_eq "short secret" "$ERR" "vesk-launcher: refusing authored launch: identity signing broker could not start (service connection failed: identity secret_bytes must be 32 bytes, got 31)"

chmod 0644 "$SCRATCH/short.json"
service "$SCRATCH/probe.toml" --identity "$SCRATCH/short.json" -- env
expect_status "shared record" 1
expect_eq "shared record" "$ERR" "vesk-launcher: refusing authored launch: identity signing broker could not start (service connection failed: reading identity file failed: identity record must be owned by the current user and mode 0600)"

run_again_unprivileged
finish
