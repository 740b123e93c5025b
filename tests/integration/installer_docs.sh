#!/usr/bin/env bash
# What the package installs for vesk-install: the static program, its man
# page and one per command (each naming every option that command's help
# lists), and the file-format pages of section 5. Every one renders with
# groff without a warning. vesk-install answers --version.
source "$(dirname "$0")/common.bash"
B="$VESK_BUILD_DIR"
D="$SCRATCH/root"

if ! DESTDIR="$D" cmake --install "$B" --prefix /usr >"$SCRATCH/install.log" 2>&1; then
  fail "cmake --install: $(cat "$SCRATCH/install.log")"
fi
I="$D/usr/bin/vesk-install"
[ -x "$I" ] || fail "installed tree lacks usr/bin/vesk-install"
if LC_ALL=C readelf -l "$I" | grep -q 'Requesting program interpreter'; then
  LC_ALL=C readelf -l "$B/src/vesk-launcher" | grep -q 'Requesting program interpreter' ||
    fail "vesk-install is not a static executable"
fi

# The commands as the help lists them: "install", ..., "runtime install", ...
commands() {
  "$I" --help | awk '/^[A-Z][A-Za-z ]+:$/ { section = $0; next } section != "Options:" && /^  [a-z]/ { print $1 }' |
    while read -r c; do
      sub="$("$I" "$c" --help | awk '/^Commands:$/ { on = 1; next } on && /^  [a-z]/ { print $1 }')"
      if [ -n "$sub" ]; then for s in $sub; do echo "$c $s"; done; else echo "$c"; fi
    done
}
mapfile -t CMDS < <(commands)
[ "${#CMDS[@]}" -ge 11 ] || fail "help lists too few commands: ${CMDS[*]}"
for c in "${CMDS[@]}"; do
  page="$D/usr/share/man/man1/vesk-install-${c// /-}.1.gz"
  [ -f "$page" ] || { fail "no man page for vesk-install $c"; continue; }
  text="$(MANWIDTH=200 man -l "$page" 2>/dev/null)"
  # shellcheck disable=SC2086
  for opt in $("$I" $c --help | awk '/^  --/ { print $1 }'); do
    expect_contains "man page of vesk-install $c" "$text" "$opt"
  done
done
for f in vesk-manifest vesk-capabilities vesk-registry vesk-runtime-bundle; do
  [ -f "$D/usr/share/man/man5/$f.5.gz" ] || fail "installed tree lacks man5/$f.5.gz"
done
for f in "$D"/usr/share/man/man5/*.gz "$D"/usr/share/man/man1/vesk-install*.gz; do
  warnings="$(zcat "$f" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1)"
  [ -z "$warnings" ] || fail "groff warns about $(basename "$f"): $warnings"
done
# The manifest page names every key of the format.
text="$(MANWIDTH=200 man -l "$D/usr/share/man/man5/vesk-manifest.5.gz" 2>/dev/null)"
for key in package_id version '[package]' name category icon kind runtime '[entrypoint]' bin type gui-bin cli-bin \
  '[sandbox]' seccomp services portals '[sandbox.net]' mode hosts '[sandbox.fs]' '[cli]' commands '[providers]' \
  ext mime schemes uri-schemes uri_schemes '[continuity]' required; do
  expect_contains "vesk-manifest(5) names $key" "$text" "$key"
done

run_capture "$I" --version
expect_status "vesk-install --version" 0
expect_eq "vesk-install --version" "$OUT" "vesk-install $(sed -n 's/^project(vesk VERSION \([0-9.]*\).*/\1/p' "$VESK_SOURCE_DIR/CMakeLists.txt")"

finish
