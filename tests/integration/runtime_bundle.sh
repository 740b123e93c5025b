#!/usr/bin/env bash
# Runtime bundles under the real bwrap: a signed bundle made from the host's own
# loader and C library is mounted, its files cover the host's at the loader
# paths (seen from inside by inode), a dynamic program runs on it, and a
# bundle with a broken C library still runs a static app (the executor does
# not depend on the bundle). Unsigned and badly signed bundles are refused.
source "$(dirname "$0")/common.bash"

MAKE_BUNDLE="$VESK_BUILD_DIR/tests/tools/vesk-make-bundle"
PROBE="$VESK_BUILD_DIR/tests/vesk-probe"
SEED=4242424242424242424242424242424242424242424242424242424242424242

if [ ! -d /usr/lib/vesk-runtime ]; then
  echo "SKIP: /usr/lib/vesk-runtime is missing (scripts/install-deps creates it)"
  exit 0
fi

export XDG_DATA_HOME="$SCRATCH/data"
export VESK_RUNTIME_BUNDLE_DIR="$SCRATCH/bundles"
export VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE="$SCRATCH/no-trust-list"
mkdir -p "$XDG_DATA_HOME" "$VESK_RUNTIME_BUNDLE_DIR"

LOADER=/lib64/ld-linux-x86-64.so.2
LIBC=/lib/x86_64-linux-gnu/libc.so.6
MARKER=/lib/x86_64-linux-gnu/libutil.so.1

# make_bundle VERSION GOOD|BROKEN [SIGN]
make_bundle() {
  local dir="$VESK_RUNTIME_BUNDLE_DIR/$1"
  rm -rf "$dir"
  mkdir -p "$dir/lib/lib64" "$dir/lib/lib/x86_64-linux-gnu"
  if [ "$2" = GOOD ]; then
    cp "$(readlink -f $LOADER)" "$dir/lib$LOADER"
    cp "$(readlink -f $LIBC)" "$dir/lib$LIBC"
  else
    cp "$(readlink -f $LOADER)" "$dir/lib$LOADER"
    printf 'not a C library' > "$dir/lib$LIBC"
  fi
  printf 'vesk-bundle-marker\n' > "$dir/lib$MARKER"
  local sign=(--seed-hex "$SEED")
  [ "${3:-sign}" = sign ] || sign=()
  "$MAKE_BUNDLE" "$dir" --version "$1" "${sign[@]}" >/dev/null || fail "vesk-make-bundle $1"
}

# package NAME VERSION PROGRAM
package() {
  local p="$SCRATCH/$1"
  mkdir -p "$p/bin"
  cp "$3" "$p/bin/app"
  cat > "$p.toml" <<TOML
package_id = "org.test.$1"
[package]
kind = "service"
runtime = "vesk-runtime/$2"
[entrypoint]
bin = "bin/app"
type = "cli"
TOML
}

launch() {  # NAME ARGS...
  local name="$1"
  shift
  run_capture "$L" run --service --manifest "$SCRATCH/$name.toml" --payload-root "$SCRATCH/$name" -- "$@"
}

make_bundle 1 GOOD
package probe1 1 "$PROBE"
package env1 1 /usr/bin/env

launch probe1 env stat:/usr/lib/vesk-runtime/1/bundle.toml cat:$MARKER id:$LOADER id:$LIBC
expect_status "bundle launch" 0
expect_contains "bundle launch" "$OUT" "env LD_LIBRARY_PATH: /usr/lib/vesk-runtime/1/lib"
expect_contains "bundle launch" "$OUT" "stat /usr/lib/vesk-runtime/1/bundle.toml: file"
expect_contains "marker comes from the bundle" "$OUT" "cat $MARKER: vesk-bundle-marker|"
for f in $LOADER $LIBC; do
  expect_contains "$f comes from the bundle" "$OUT" \
    "id $f: $(stat -L -c '%d:%i' "$VESK_RUNTIME_BUNDLE_DIR/1/lib$f")"
done

# A dynamic program runs on the bundle's loader and C library.
launch env1
expect_status "dynamic program on the bundle" 0
expect_contains "dynamic program on the bundle" "$OUT" "LD_LIBRARY_PATH=/usr/lib/vesk-runtime/1/lib"

# A broken C library: a dynamic program cannot start, a static one still runs.
make_bundle 2 BROKEN
package probe2 2 "$PROBE"
package env2 2 /usr/bin/env
launch env2
[ "$STATUS" -ne 0 ] || fail "a dynamic program ran on a broken bundle C library (is the bundle's libc in use?)"
if LC_ALL=C readelf -l "$L" | grep -q 'Requesting program interpreter'; then
  # A sanitizer build links the launcher dynamically; its executor then needs
  # the bundle's C library like any dynamic program.
  echo "SKIP: static app on a broken bundle (this launcher is not a static executable)"
else
  launch probe2 cat:$MARKER exit:5
  expect_status "static app on a broken bundle" 5
  expect_contains "static app on a broken bundle" "$OUT" "vesk-bundle-marker"
fi

# Unsigned: refused unless allowed.
make_bundle 3 GOOD nosign
package probe3 3 "$PROBE"
launch probe3 exit:0
expect_status "unsigned bundle" 1
expect_eq "unsigned bundle" "$(echo "$ERR" | grep '^vesk-launcher:')" \
  "vesk-launcher: runtime bundle at $VESK_RUNTIME_BUNDLE_DIR/3 is unsigned — refuse to launch. Pass --allow-unsigned-runtime for bring-up / debugging."
run_capture "$L" run --service --allow-unsigned-runtime --manifest "$SCRATCH/probe3.toml" \
  --payload-root "$SCRATCH/probe3" -- exit:4
expect_status "unsigned bundle allowed" 4

# Tampered after signing: the hash check fails and nothing starts.
printf 'x' >> "$VESK_RUNTIME_BUNDLE_DIR/1/lib$MARKER"
launch probe1 write:/run/vesk/app/started exit:0
expect_status "tampered bundle" 1
expect_contains "tampered bundle" "$ERR" "failed signature check: hash mismatch"
[ -z "$(find "$XDG_DATA_HOME" -name started)" ] || fail "a sandbox started for a tampered bundle"

# Missing runtime.
package probe9 9 "$PROBE"
launch probe9 exit:0
expect_status "missing runtime" 1
expect_contains "missing runtime" "$ERR" "manifest declares runtime \`vesk-runtime/9\` but no bundle was found at any of: [\"$VESK_RUNTIME_BUNDLE_DIR/9\", \"/usr/lib/vesk-runtime/9\"]"

finish
