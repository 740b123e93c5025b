#!/usr/bin/env bash
# admit-share against a fake vesk-fs that speaks the service's frames: an
# admitted link opens Files (here the probe) on the mount with a one-off read
# grant; every refusal and every malformed answer ends the command with its
# message and launches nothing. Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

RT="$SCRATCH/rt"
mkdir -p -m 700 "$RT" && mkdir -p "$RT/vesk/services"
MOUNT="$SCRATCH/mount"
mkdir -p "$MOUNT" && echo shared >"$MOUNT/shared.txt"
ln -s "$MOUNT" "$SCRATCH/mount-link"

# Files is installed: its entrypoint is the probe, which lists a directory it is asked to open.
mkdir -p "$SCRATCH/apps"
manifest "$SCRATCH/files.toml" org.vesk.Files app
printf '[[entry]]\nid = "org.vesk.Files"\nmanifest_path = "%s"\npayload_root = "%s"\n' "$SCRATCH/files.toml" "$PKG" \
  >"$SCRATCH/apps/registry.toml"

# The fake service: reads one request frame per connection into
# SCRATCH/request.bin and answers as SCRATCH/reply says:
#   admit PATH | admit-none | refuse CODE | other | length N (then 3 bytes) | trailing PATH
cat >"$SCRATCH/vesk_fs.py" <<'PY'
import os, socket, struct, sys
sock, scratch = sys.argv[1], sys.argv[2]
def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7f) | 0x80]); n >>= 7
    return out + bytes([n])
def mount(path):
    m = varint(16) + b"\x01" * 16 + varint(16) + b"\x02" * 16 + varint(0) + b"\x01" + varint(7) + b"\x00"
    if path is None:
        return m + b"\x00"
    p = path.encode()
    return m + b"\x01" + varint(len(p)) + p
def frame(body):
    return struct.pack(">I", len(body)) + body
s = socket.socket(socket.AF_UNIX)
s.bind(sock)
s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    n = struct.unpack(">I", c.recv(4, socket.MSG_WAITALL))[0]
    body = c.recv(n, socket.MSG_WAITALL)
    with open(os.path.join(scratch, "request.bin"), "wb") as f:
        f.write(struct.pack(">I", n) + body)
    kind, _, arg = open(os.path.join(scratch, "reply")).read().strip().partition(" ")
    if kind == "admit": out = frame(varint(1) + varint(0) + b"\x00" + mount(arg))
    elif kind == "admit-none": out = frame(varint(1) + varint(0) + b"\x00" + mount(None))
    elif kind == "refuse": out = frame(varint(1) + varint(2) + varint(int(arg)))
    elif kind == "other": out = frame(varint(1) + varint(1) + mount("/x"))
    elif kind == "length": out = struct.pack(">I", int(arg)) + b"abc"
    elif kind == "trailing": out = frame(varint(1) + varint(0) + b"\x00" + mount(arg) + b"z")
    c.sendall(out)
    c.close()
PY
/usr/bin/python3 "$SCRATCH/vesk_fs.py" "$RT/vesk/services/vesk-fs.sock" "$SCRATCH" >"$SCRATCH/vesk-fs.ready" &
at_exit "kill $! 2>/dev/null"
for _ in $(seq 100); do
  [ -s "$SCRATCH/vesk-fs.ready" ] && break
  sleep 0.05
done
[ -s "$SCRATCH/vesk-fs.ready" ] || fail "the fake vesk-fs did not start"

# admit REPLY [LINK-FILE]: admit-share with the link read from LINK-FILE
# (a link and two CR LF by default).
printf 'vesk-file:s3cr3t\r\n\r\n' >"$SCRATCH/link"
admit() {
  echo "$1" >"$SCRATCH/reply"
  launch "XDG_RUNTIME_DIR=$RT" "VESK_APPS_DATA_DIR=$SCRATCH/apps" admit-share <"${2:-$SCRATCH/link}"
}

# --- an admitted link -------------------------------------------------------
admit "admit $MOUNT"
expect_status "admitted" 0
expect_probe "Files reads the mount" open "$MOUNT" "shared.txt"
printf '\x00\x00\x00\x13\x01\x00\x10vesk-file:s3cr3t' >"$SCRATCH/expected-request.bin"
cmp -s "$SCRATCH/request.bin" "$SCRATCH/expected-request.bin" || fail "the request frame is not the link's"
grants="$RT/vesk/launcher-grants"
caps=("$grants"/received-*.json)
expect_eq "one capability file" "${#caps[@]}" 1
[[ "${caps[0]##*/}" =~ ^received-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json$ ]] ||
  fail "capability file name ${caps[0]##*/}"
expected_cap='[{"subject":{"Principal":{"App":"org.vesk.Files"}},"scope":{"FsPath":"'"$MOUNT"'"},'
expected_cap+='"effect":"Grant","verb":"Read","id":"","expiry":"Never","granted_by":null}]'
expect_eq "capability" "$(cat "${caps[0]}")" "$expected_cap"
expect_eq "capability file mode" "$(stat -c %a "${caps[0]}")" 600
expect_eq "grants directory mode" "$(stat -c %a "$grants")" 700
grep -rq s3cr3t "$RT" "$SCRATCH/home" && fail "the link was written to a file"
expect_not_contains "the link stays out of the log" "$OUT" s3cr3t

# A mount path with trailing "/" and "/." is checked and granted without them.
rm -f "$grants"/*
admit "admit $MOUNT/./"
expect_status "trailing slash and dot" 0
expect_probe "trailing slash and dot: Files reads the mount" open "$MOUNT" "shared.txt"
caps=("$grants"/received-*.json)
expect_eq "trailing slash and dot: the grant" "$(cat "${caps[0]}")" "$expected_cap"

# --- refusals and malformed answers -------------------------------------------
names=(UnsupportedVersion InvalidRequest InvalidLink Collision NotFound LimitReached FrameTooLarge Internal)
cases=()
for code in 0 1 2 3 4 5 6 7; do
  cases+=("refuse $code|received-file service refused the link (${names[$code]})")
done
cases+=(
  "length 131073|received-file service returned an oversized response"
  "length 0|received-file service returned an oversized response"
  "length 100|received-file service response was truncated"
  "trailing $MOUNT|received-file service returned an invalid response"
  "other|received-file service returned the wrong response"
  "admit-none|received-file service did not provide a mount"
  "admit relative/mount|received-file service returned a relative mount path"
  "admit $SCRATCH/mount-link|received-file mount is not a safe directory"
  "admit $SCRATCH/mount-link/|received-file mount is not a safe directory"
  "admit $SCRATCH/mount-link/.|received-file mount is not a safe directory"
  "admit $SCRATCH/absent|received-file mount is unavailable"
)
for row in "${cases[@]}"; do
  reply="${row%%|*}" message="${row#*|}"
  rm -f "$grants"/*
  admit "$reply"
  expect_status "$reply" 2
  expect_eq "$reply" "$ERR" "vesk-launcher: $message"
  expect_eq "$reply: nothing launched" "$OUT" ""
  [ -n "$(ls -A "$grants")" ] && fail "$reply: a capability was written"
done

# A relative XDG_RUNTIME_DIR counts as unset: "rt" below the current
# directory (where the fake service listens) is not where the service is looked for.
echo "admit $MOUNT" >"$SCRATCH/reply"
launch "XDG_RUNTIME_DIR=rt" "VESK_APPS_DATA_DIR=$SCRATCH/apps" admit-share <"$SCRATCH/link"
expect_status "relative XDG_RUNTIME_DIR" 2
expect_eq "relative XDG_RUNTIME_DIR" "$ERR" "vesk-launcher: received-file service is unavailable"

printf '\r\n\n' >"$SCRATCH/empty-link"
admit "admit $MOUNT" "$SCRATCH/empty-link"
expect_status "empty link" 2
expect_eq "empty link" "$ERR" "vesk-launcher: shared-file link is empty"

run_again_unprivileged
finish
