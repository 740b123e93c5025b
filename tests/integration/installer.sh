#!/usr/bin/env bash
# vesk-install with the real launcher: packages installed as root into a
# temporary system root and as a plain user are listed, described, launched
# with `exec` and `run-installed` (grants through --capabilities) after their
# source directory is gone, and removed; bad input changes nothing; two
# installs at once both land; an install killed at any point leaves a
# registry the launcher reads; a from-host runtime bundle is what a package
# naming it runs on (seen from inside the sandbox), and a changed byte in it
# is refused by the launcher and named by `runtime verify`.
source "$(dirname "$0")/common.bash"

I="$VESK_BUILD_DIR/src/install/vesk-install"
PROBE="$VESK_BUILD_DIR/tests/vesk-probe"
REPORT="$VESK_BUILD_DIR/tests/tools/vesk-loader-report"

export XDG_DATA_HOME="$SCRATCH/data" XDG_CONFIG_HOME="$SCRATCH/config"
export VESK_APPS_SYSTEM_DIR="$SCRATCH/system-apps"
export VESK_RUNTIME_BUNDLE_DIR="$SCRATCH/bundles"
export VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE="$SCRATCH/trust/publishers.txt"
unset VESK_APPS_DATA_DIR
mkdir -p "$XDG_DATA_HOME"

# package DIR ID [RUNTIME]: a payload holding the probe as a gui+cli
# entrypoint, and DIR.toml beside it.
package() {
  mkdir -p "$1/bin"
  cp "$PROBE" "$1/bin/app"
  {
    echo "package_id = \"$2\""
    echo "[package]"
    echo "name = \"Test $2\""
    [ -n "${3:-}" ] && echo "runtime = \"$3\""
    echo "[entrypoint]"
    echo "bin = \"bin/app\""
    echo "type = \"both\""
    echo "[cli]"
    echo "commands = [\"probe\"]"
  } > "$1.toml"
}

# snapshot DIR: every path below DIR with its type, mode and content hash.
snapshot() {
  (cd "$1" 2>/dev/null && find . -printf '%p %y %m\n' | sort && find . -type f -exec b3sum {} + | sort)
}

# --- install, list, info, launch after the source is gone, remove (root) ---
package "$SCRATCH/src/one" org.test.One
run_capture "$I" install --system --manifest "$SCRATCH/src/one.toml" --payload "$SCRATCH/src/one"
expect_status "system install" 0
package "$SCRATCH/src/two" org.test.Two
run_capture "$I" install --manifest "$SCRATCH/src/two.toml" --payload "$SCRATCH/src/two"
expect_status "user install" 0
rm -rf "$SCRATCH/src"

run_capture "$I" list --json
expect_status "list" 0
expect_contains "list names the system package" "$OUT" '"id": "org.test.One",
    "scope": "system"'
expect_contains "list names the user package" "$OUT" '"id": "org.test.Two",
    "scope": "user"'
run_capture "$I" list --system
expect_not_contains "list --system" "$OUT" "org.test.Two"
run_capture "$I" info org.test.One
expect_status "info" 0
expect_contains "info: entrypoint" "$OUT" "entrypoint    both bin/app"
expect_contains "info: commands" "$OUT" "cli commands  probe"
expect_contains "info: where" "$OUT" "installed     system, $VESK_APPS_SYSTEM_DIR/packages/org.test.One/"

# The system tree is root's and writable by nobody else.
[ -z "$(find "$VESK_APPS_SYSTEM_DIR" ! -user root)" ] || fail "system tree has files not owned by root"
[ -z "$(find "$VESK_APPS_SYSTEM_DIR" ! -type l -perm /022)" ] || fail "system tree has group/other-writable files"

# Launch both with the source directories deleted; a granted directory is
# readable only with the capability file.
mkdir -p "$SCRATCH/granted/inside"
printf '[{"subject":{"Principal":{"App":"org.test.One"}},"scope":{"FsPath":"%s"},"effect":"Grant","verb":"Read"}]' \
  "$SCRATCH/granted" > "$SCRATCH/caps.json"
run_capture "$L" exec --no-services --package org.test.One --open "$SCRATCH/granted" --capabilities "$SCRATCH/caps.json"
expect_status "exec with a grant" 0
expect_contains "exec with a grant" "$OUT" "open $SCRATCH/granted: inside"
run_capture "$L" exec --no-services --package org.test.One --open "$SCRATCH/granted"
expect_not_contains "exec without a grant" "$OUT" "open $SCRATCH/granted: inside"
run_capture "$L" run-installed --no-services --package org.test.One --capabilities "$SCRATCH/caps.json" \
  --command probe -- "read:$SCRATCH/granted/inside" exit:7
expect_status "run-installed with a grant" 7
run_capture "$L" run-installed --no-services --package org.test.Two --command probe -- exit:5
expect_status "run-installed of the user package" 5

# Remove: the entry and the copy go, the state in vesk-rooms stays unless asked.
state="$XDG_DATA_HOME/vesk-rooms/personal/org.test.Two"
[ -d "$state" ] || fail "the launch made no state directory at $state"
run_capture "$I" remove org.test.Two
expect_status "remove" 0
[ -d "$state" ] || fail "remove deleted the state directory without --delete-data"
[ ! -e "$XDG_DATA_HOME/vesk-apps/packages/org.test.Two" ] || fail "remove left the copied payload"
run_capture "$L" exec --no-services --package org.test.Two
expect_status "exec of a removed package" 2
expect_contains "exec of a removed package" "$ERR" "package org.test.Two is not installed"
run_capture "$I" remove --system --delete-data org.test.One
expect_status "remove --system --delete-data" 0
[ ! -e "$XDG_DATA_HOME/vesk-rooms/personal/org.test.One" ] || fail "--delete-data left the state directory"
run_capture "$I" remove org.test.Two
expect_status "remove of a package that is not installed" 1

# --- bad input changes nothing -------------------------------------------
package "$SCRATCH/keep" org.test.Keep
"$I" install --manifest "$SCRATCH/keep.toml" --payload "$SCRATCH/keep" >/dev/null || fail "install org.test.Keep"
mkdir -p "$SCRATCH/bad/bin" && cp "$PROBE" "$SCRATCH/bad/bin/app" && mkfifo "$SCRATCH/bad/fifo"
mkdir -p "$SCRATCH/ok/bin" && cp "$PROBE" "$SCRATCH/ok/bin/app"
mkdir -p "$XDG_DATA_HOME/bin" && cp "$PROBE" "$XDG_DATA_HOME/bin/app"
bad_manifest() {  # NAME BODY
  printf '%s\n' "$2" > "$SCRATCH/$1.toml"
}
bad_manifest noentry 'package_id = "org.test.Bad"'
bad_manifest badid $'package_id = "bad"\n[entrypoint]\nbin = "bin/app"'
bad_manifest fs $'package_id = "org.test.Bad"\n[entrypoint]\nbin = "bin/app"\n[sandbox.fs]\nread = ["/etc"]'
bad_manifest missing $'package_id = "org.test.Bad"\n[entrypoint]\nbin = "bin/nothing"'
bad_manifest escape $'package_id = "org.test.Bad"\n[entrypoint]\nbin = "../ok/bin/app"'
bad_manifest good $'package_id = "org.test.Bad"\n[entrypoint]\nbin = "bin/app"'
before="$(snapshot "$XDG_DATA_HOME/vesk-apps")"
# NAME MANIFEST PAYLOAD EXPECTED-TEXT
while IFS='|' read -r name manifest payload text; do
  run_capture "$I" install --manifest "$SCRATCH/$manifest" --payload "$SCRATCH/$payload"
  expect_status "bad input: $name" 1
  expect_contains "bad input: $name" "$ERR" "vesk-install: "
  expect_contains "bad input: $name" "$ERR" "$text"
  expect_eq "bad input $name leaves the registry" "$(snapshot "$XDG_DATA_HOME/vesk-apps")" "$before"
done <<CASES
no manifest file|absent.toml|ok|reading manifest at $SCRATCH/absent.toml
no entrypoint|noentry.toml|ok|$SCRATCH/noentry.toml: manifest parse error
id not reverse-DNS|badid.toml|ok|package id "bad" is not a reverse-DNS id
sandbox.fs|fs.toml|ok|declares \`sandbox.fs.read = [/etc]\`
entrypoint missing|missing.toml|ok|bin = "bin/nothing" does not exist in the payload
entrypoint outside|escape.toml|ok|must be a path relative to the payload root
FIFO in the payload|good.toml|bad|payload entry fifo is not a regular file, directory or symbolic link
payload holding the registry|good.toml|data|holds the registry
CASES
# A registry the launcher cannot read is named and left alone.
reg="$XDG_DATA_HOME/vesk-apps/registry.toml"
cp "$reg" "$SCRATCH/registry.saved"
printf '[[entry]]\nid = "org.test.Keep"\n' >> "$reg"
cp "$reg" "$SCRATCH/registry.broken"
run_capture "$I" install --manifest "$SCRATCH/good.toml" --payload "$SCRATCH/ok"
expect_status "install over a broken registry" 1
expect_contains "install over a broken registry" "$ERR" "registry at $reg is not one the launcher can read"
cmp -s "$reg" "$SCRATCH/registry.broken" || fail "install changed a registry it could not read"
cp "$SCRATCH/registry.saved" "$reg"
run_capture "$I" trust add 00zz
expect_status "trust add of a malformed key" 1
[ ! -e "$VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE" ] || fail "a malformed key created the trust list"

# A link in the payload is copied as a link, never read through.
ln -s /etc/shadow "$SCRATCH/ok/secret"
run_capture "$I" install --system --manifest "$SCRATCH/good.toml" --payload "$SCRATCH/ok"
expect_status "install with a link" 0
copy="$(dirname "$(find "$VESK_APPS_SYSTEM_DIR/packages/org.test.Bad" -name secret)")"
expect_eq "copied link" "$(readlink "$copy/secret")" "/etc/shadow"

# --- two installs at once -------------------------------------------------
for round in 1 2 3; do
  for n in a b; do package "$SCRATCH/c$round$n" "org.test.C$round$n"; done
  "$I" install --manifest "$SCRATCH/c${round}a.toml" --payload "$SCRATCH/c${round}a" >/dev/null &
  pa=$!
  "$I" install --manifest "$SCRATCH/c${round}b.toml" --payload "$SCRATCH/c${round}b" >/dev/null &
  pb=$!
  wait $pa || fail "concurrent install ${round}a"
  wait $pb || fail "concurrent install ${round}b"
done
listing="$("$I" list --user)"
for round in 1 2 3; do
  for n in a b; do expect_contains "concurrent installs" "$listing" "org.test.C$round$n "; done
done

# --- SIGKILL at random points of an install ---------------------------------
mkdir -p "$SCRATCH/big/bin" "$SCRATCH/big/data"
cp "$PROBE" "$SCRATCH/big/bin/app"
for i in $(seq 1 200); do head -c 20000 /dev/urandom > "$SCRATCH/big/data/f$i"; done
sed 's/org.test.Keep/org.test.Big/' "$SCRATCH/keep.toml" > "$SCRATCH/big.toml"
for i in $(seq 1 15); do
  "$I" install --manifest "$SCRATCH/big.toml" --payload "$SCRATCH/big" >/dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  run_capture "$L" run-installed --no-services --package org.test.Keep --command probe --dry-run
  expect_status "registry readable after a killed install ($i)" 0
done
"$I" install --manifest "$SCRATCH/big.toml" --payload "$SCRATCH/big" >/dev/null || fail "install after the kills"
left="$(find "$XDG_DATA_HOME/vesk-apps/packages/org.test.Big" -mindepth 1 -maxdepth 1 | wc -l)"
expect_eq "copies of org.test.Big after a clean install" "$left" 1

# --- a plain user ---------------------------------------------------------
if id vesktest >/dev/null 2>&1 || useradd -m vesktest 2>/dev/null || id vesktest >/dev/null 2>&1; then
  U="$(mktemp -d /tmp/vesk-install-user.XXXXXX)"
  at_exit "rm -rf '$U'"
  mkdir -p "$U/bin" "$U/src"
  cp "$I" "$L" "$(dirname "$L")/vesk-sandbox-exec" "$U/bin/"
  package "$U/src/mine" org.test.Mine
  chown -R vesktest: "$U"
  chmod 755 "$U"
  as_user() {
    setpriv --reuid=vesktest --regid=vesktest --init-groups env -i PATH=/usr/bin:/bin HOME="$U/home" \
      VESK_APPS_SYSTEM_DIR="$VESK_APPS_SYSTEM_DIR" VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE="$U/none" "$@"
  }
  sys_before="$(snapshot "$VESK_APPS_SYSTEM_DIR")"
  run_capture as_user "$U/bin/vesk-install" install --system --manifest "$U/src/mine.toml" --payload "$U/src/mine"
  expect_status "plain user --system" 1
  expect_contains "plain user --system" "$ERR" "--system needs root"
  expect_eq "plain user --system leaves the system registry" "$(snapshot "$VESK_APPS_SYSTEM_DIR")" "$sys_before"
  run_capture as_user "$U/bin/vesk-install" install --manifest "$U/src/mine.toml" --payload "$U/src/mine"
  expect_status "plain user install" 0
  expect_contains "plain user install" "$OUT" "installed org.test.Mine in $U/home/.local/share/vesk-apps"
  rm -rf "$U/src"
  run_capture as_user "$U/bin/vesk-install" info org.test.Mine --json
  expect_contains "plain user info" "$OUT" '"scope": "user"'
  run_capture as_user "$U/bin/vesk-launcher" run-installed --no-services --package org.test.Mine --command probe -- exit:3
  expect_status "plain user run-installed" 3
  run_capture as_user "$U/bin/vesk-install" remove org.test.Mine
  expect_status "plain user remove" 0
  run_capture as_user "$U/bin/vesk-install" list --user
  expect_not_contains "plain user list after remove" "$OUT" "org.test.Mine"
else
  fail "could not create the user vesktest"
fi

# --- runtime install --from-host, a package on it, a changed byte ----------
run_capture "$I" runtime install --version 7 --from-host
expect_status "runtime install --from-host" 0
userkey="$(sed -n 's/^publisher //p' <<<"$OUT")"
KEY="$XDG_CONFIG_HOME/vesk/runtime-signing.key"
expect_eq "key mode" "$(stat -c %a "$KEY")" 600
keyhex="$(tr -d '\n' < "$KEY")"
expect_not_contains "the key is never printed" "$OUT$ERR" "$keyhex"
B="$VESK_RUNTIME_BUNDLE_DIR/7"
mkdir -p "$SCRATCH/onrt/bin"
cp "$REPORT" "$SCRATCH/onrt/bin/app"
printf 'package_id = "org.test.OnRuntime"\n[package]\nruntime = "vesk-runtime/7"\n[entrypoint]\nbin = "bin/app"\ntype = "cli"\n[cli]\ncommands = ["report"]\n' \
  > "$SCRATCH/onrt.toml"
sed 's|vesk-runtime/7|vesk-runtime/8|' "$SCRATCH/onrt.toml" > "$SCRATCH/onrt8.toml"
run_capture "$I" install --manifest "$SCRATCH/onrt8.toml" --payload "$SCRATCH/onrt"
expect_status "install of a package whose runtime is missing" 0
expect_contains "install of a package whose runtime is missing" "$ERR" \
  "no runtime bundle 8 is installed for runtime \"vesk-runtime/8\""
"$I" install --manifest "$SCRATCH/onrt.toml" --payload "$SCRATCH/onrt" >/dev/null || fail "install org.test.OnRuntime"
# loaded_from BUNDLE: the loader and C library the dynamic program reports
# from inside the sandbox must be the bundle's files (device and inode).
loaded_from() {
  expect_status "a dynamic program on bundle $1" 0
  expect_contains "the loader that ran is bundle $1's" "$OUT" \
    "object /lib64/ld-linux-x86-64.so.2: $(stat -L -c %d:%i "$1/lib/lib64/ld-linux-x86-64.so.2")"
  expect_contains "the C library in use is bundle $1's" "$OUT" \
    "object /lib/x86_64-linux-gnu/libc.so.6: $(stat -L -c %d:%i "$1/lib/lib/x86_64-linux-gnu/libc.so.6")"
}
run_capture "$L" run-installed --no-services --package org.test.OnRuntime --command report
loaded_from "$B"
run_capture "$I" runtime verify "$B"
expect_status "verify of an intact bundle" 0
libc="$B/lib/lib/x86_64-linux-gnu/libc.so.6"
byte="$(od -An -tu1 -j 1000 -N1 "$libc" | tr -d ' ')"
printf "\\$(printf %o $(((byte + 1) % 256)))" | dd of="$libc" bs=1 seek=1000 conv=notrunc status=none
run_capture "$L" run-installed --no-services --package org.test.OnRuntime --command report
expect_status "launch on a changed bundle" 1
expect_contains "launch on a changed bundle" "$ERR" "hash mismatch"
run_capture "$I" runtime verify "$B"
expect_status "verify of a changed bundle" 1
expect_contains "verify names the changed file" "$OUT" "changed: lib/lib/x86_64-linux-gnu/libc.so.6: content differs"
expect_eq "verify names only the changed file" "$(grep -c '^changed:' <<<"$OUT")" 1
# Installing the version again replaces the bundle whole.
run_capture "$I" runtime install --version 7 --from-host
expect_status "runtime install over a changed bundle" 0
run_capture "$I" runtime verify "$B"
expect_status "verify of the replaced bundle" 0
[ -z "$(find "$VESK_RUNTIME_BUNDLE_DIR" -maxdepth 1 -name '.*' ! -name .)" ] || fail "a replaced bundle left a staging directory"

# A packager's own bundle: built and signed, listed, verified; on a terminal
# a large one shows its progress, elsewhere nothing but the result.
mkdir -p "$SCRATCH/mybundle"
run_capture "$I" runtime build "$SCRATCH/mybundle" --version 9
expect_status "runtime build without lib/" 1
expect_contains "runtime build without lib/" "$ERR" "bundle root $SCRATCH/mybundle contains no lib/ payload"
mkdir -p "$SCRATCH/mybundle/lib"
truncate -s 300M "$SCRATCH/mybundle/lib/big.so"
run_capture "$I" runtime build "$SCRATCH/mybundle" --version 9
expect_status "runtime build" 0
expect_contains "runtime build signs with the user key" "$OUT" "publisher $userkey"
run_capture "$I" runtime verify "$SCRATCH/mybundle"
expect_status "verify off a terminal" 0
expect_not_contains "no progress off a terminal" "$OUT$ERR" "verifying:"
run_capture script -qec "'$I' runtime verify '$SCRATCH/mybundle'" /dev/null
expect_contains "progress on a terminal" "$OUT" "verifying: 300 of 300 MiB"
run_capture "$I" runtime list
expect_contains "runtime list" "$OUT" "user  $VESK_RUNTIME_BUNDLE_DIR/7  version 7, x86_64, "

# A system bundle: root-owned, its publisher added to the trust list, and it passes the launcher's checks.
SYSV="vesk-test-$$"
if [ -d /usr/lib/vesk-runtime ]; then
  at_exit "rm -rf '/usr/lib/vesk-runtime/$SYSV'"
  run_capture "$I" runtime install --system --version "$SYSV" --from-host --key "$SCRATCH/system.key"
  expect_status "runtime install --system" 0
  expect_eq "system key mode" "$(stat -c %a "$SCRATCH/system.key")" 600
  syskey="$(sed -n 's/^publisher_hex = "\(.*\)"$/\1/p' "/usr/lib/vesk-runtime/$SYSV/bundle.toml")"
  run_capture "$I" trust list
  expect_eq "trust list holds the system publisher" "$OUT" "$syskey"
  # Only that publisher is trusted now: the user's bundle is refused, and accepted again once trusted.
  run_capture "$I" runtime verify "$VESK_RUNTIME_BUNDLE_DIR/7"
  expect_status "verify of an untrusted bundle" 1
  expect_contains "verify of an untrusted bundle" "$OUT" "NOT in the trust list"
  run_capture "$L" run-installed --no-services --package org.test.OnRuntime --command report
  expect_status "launch on an untrusted user bundle" 1
  expect_contains "launch on an untrusted user bundle" "$ERR" "does not match required $syskey"
  "$I" trust add "$userkey" >/dev/null || fail "trust add"
  run_capture "$L" run-installed --no-services --package org.test.OnRuntime --command report
  loaded_from "$B"
  "$I" trust remove "${userkey^^}" >/dev/null || fail "trust remove"
  expect_eq "trust list after remove" "$("$I" trust list)" "$syskey"
  sed -i "s|vesk-runtime/7|vesk-runtime/$SYSV|" "$SCRATCH/onrt.toml"
  env -u VESK_RUNTIME_BUNDLE_DIR "$I" install --manifest "$SCRATCH/onrt.toml" --payload "$SCRATCH/onrt" >/dev/null
  run_capture env -u VESK_RUNTIME_BUNDLE_DIR "$L" run-installed --no-services --package org.test.OnRuntime --command report
  loaded_from "/usr/lib/vesk-runtime/$SYSV"
  run_capture "$I" runtime verify "/usr/lib/vesk-runtime/$SYSV"
  expect_status "verify of the system bundle" 0
  chmod g+w "/usr/lib/vesk-runtime/$SYSV/lib"
  run_capture "$I" runtime verify "/usr/lib/vesk-runtime/$SYSV"
  expect_status "verify of a group-writable system bundle" 1
  expect_contains "verify of a group-writable system bundle" "$ERR" "system runtime is not an immutable root-owned tree"
else
  echo "SKIP: system bundle (/usr/lib/vesk-runtime is missing; scripts/install-deps creates it)"
fi

finish
