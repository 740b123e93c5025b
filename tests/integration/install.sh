#!/usr/bin/env bash
# Installation: `cmake --install` into a DESTDIR lays out the programs, the
# PAM file, a man page for the program and for each subcommand its help
# lists, the bash, zsh and fish completions, the app lists holding the
# built-in entries, and the runtime-bundle directory. The installed bash
# completion loads and offers exactly the subcommands and options the help
# shows. scripts/package builds a .deb holding the same tree, depending on
# bubblewrap and recommending the helper programs; lintian's opinions, when
# it is installed, are shown but do not fail the test.
source "$(dirname "$0")/common.bash"
B="$VESK_BUILD_DIR"
S="$VESK_SOURCE_DIR"
D="$SCRATCH/root"

if ! DESTDIR="$D" cmake --install "$B" --prefix /usr >"$SCRATCH/install.log" 2>&1; then
  fail "cmake --install: $(cat "$SCRATCH/install.log")"
fi

# The subcommands as the help lists them (every section but "Options:"),
# and the options of one subcommand as its help lists them.
subcommands() {
  "$L" --help | awk '/^[A-Za-z]+:$/ { section = $0; next } section != "Options:" && /^  [a-z]/ { print $1 }'
}
options_of() {
  "$L" "$1" --help | awk '/^  --/ { print $1 }' | sort
}
mapfile -t SUBS < <(subcommands)
[ "${#SUBS[@]}" -ge 6 ] || fail "help lists too few subcommands: ${SUBS[*]}"

# --- the tree -------------------------------------------------------------
expected_files=(
  usr/bin/vesk-launcher usr/bin/vesk-unlock usr/libexec/vesk/vesk-sandbox-exec etc/pam.d/vesk-unlock
  usr/share/man/man1/vesk-launcher.1.gz usr/share/man/man1/vesk-unlock.1.gz
  usr/share/bash-completion/completions/vesk-launcher
  usr/share/zsh/vendor-completions/_vesk-launcher
  usr/share/fish/vendor_completions.d/vesk-launcher.fish
  usr/lib/vesk/jit-entitled.conf usr/lib/vesk/untrusted-parsers.conf
)
for sub in "${SUBS[@]}"; do expected_files+=("usr/share/man/man1/vesk-launcher-$sub.1.gz"); done
for f in "${expected_files[@]}"; do
  [ -f "$D/$f" ] || fail "installed tree lacks $f"
done
[ -d "$D/usr/lib/vesk-runtime" ] || fail "installed tree lacks the directory usr/lib/vesk-runtime"
for f in usr/bin/vesk-launcher usr/bin/vesk-unlock usr/libexec/vesk/vesk-sandbox-exec; do
  [ -x "$D/$f" ] || fail "$f is not executable"
done
cmp -s "$S/packaging/pam.d/vesk-unlock" "$D/etc/pam.d/vesk-unlock" || fail "installed PAM file differs from packaging/pam.d/vesk-unlock"
run_capture "$D/usr/bin/vesk-launcher" doctor --help
expect_status "installed launcher runs" 0
# The installed launcher binds the installed executor image.
printf 'package_id = "org.test.Installed"\n[package]\nkind = "service"\n[entrypoint]\nbin = "bin/app"\ntype = "both"\n' \
  >"$SCRATCH/installed.toml"
mkdir -p "$SCRATCH/installed-payload/bin"
run_capture env -i "PATH=/usr/bin:/bin" "HOME=$SCRATCH" "$D/usr/bin/vesk-launcher" run --service --dry-run \
  --manifest "$SCRATCH/installed.toml" --payload-root "$SCRATCH/installed-payload"
expect_status "installed launcher's dry run" 0
grep -qx "bwrap *: $D/usr/libexec/vesk/vesk-sandbox-exec" <<<"$OUT" ||
  fail "the installed launcher does not bind the installed executor image: $OUT"

# The app lists: their entries (comments and blanks aside) are the built-in ones.
entries() { sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$1" | tr '\n' ' '; }
expect_eq "jit-entitled.conf" "$(entries "$D/usr/lib/vesk/jit-entitled.conf")" "org.vesk.Browser "
expect_eq "untrusted-parsers.conf" "$(entries "$D/usr/lib/vesk/untrusted-parsers.conf")" \
  "org.vesk.Browser org.vesk.Music org.vesk.Video "

# Each man page renders without a warning from groff; each subcommand's page
# names each option its help lists.
for f in "$D"/usr/share/man/man1/*; do
  warnings="$(zcat "$f" | LC_ALL=C.UTF-8 groff -k -man -z -ww -Tutf8 2>&1)"
  [ -z "$warnings" ] || fail "groff warns about $(basename "$f"): $warnings"
done
for sub in "${SUBS[@]}"; do
  page="$(MANWIDTH=200 man -l "$D/usr/share/man/man1/vesk-launcher-$sub.1.gz" 2>/dev/null)"
  [ -n "$page" ] || fail "man cannot render vesk-launcher-$sub.1.gz"
  for opt in $(options_of "$sub"); do expect_contains "man page of $sub" "$page" "$opt"; done
done
page="$(MANWIDTH=200 man -l "$D/usr/share/man/man1/vesk-launcher.1.gz" 2>/dev/null)"
for sub in "${SUBS[@]}"; do expect_contains "vesk-launcher.1 lists $sub" "$page" "$sub"; done

# --- bash completion ------------------------------------------------------
BASH_COMPLETION="$D/usr/share/bash-completion/completions/vesk-launcher"
run_capture bash -c 'source "$1" && complete -p vesk-launcher' _ "$BASH_COMPLETION"
expect_status "bash completion loads" 0
expect_contains "bash completion registers" "$OUT" "vesk-launcher"

# complete WORD...: the completion offered for the last word, one per line, sorted.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vesk_launcher; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$BASH_COMPLETION" "$@" | sed '/^$/d' | sort
}
expect_eq "completes every subcommand" "$(complete_words vesk-launcher '')" \
  "$(printf '%s\n' "${SUBS[@]}" --help | sort)"
expect_eq "completes a prefix" "$(complete_words vesk-launcher ru | tr '\n' ' ')" "run run-host run-installed "
for sub in "${SUBS[@]}"; do
  expect_eq "completes the options of $sub" "$(complete_words vesk-launcher "$sub" --)" "$(options_of "$sub")"
done
expect_eq "completes an option prefix" "$(complete_words vesk-launcher run --payload-root /x --ma)" "--manifest"
touch "$SCRATCH/manifest-file.toml"
expect_eq "completes a file after an option with a value" \
  "$(complete_words vesk-launcher run --manifest "$SCRATCH/manifest-f")" "$SCRATCH/manifest-file.toml"

# --- zsh and fish completions ---------------------------------------------
ZSH_COMPLETION="$D/usr/share/zsh/vendor-completions/_vesk-launcher"
FISH_COMPLETION="$D/usr/share/fish/vendor_completions.d/vesk-launcher.fish"
zsh -n "$ZSH_COMPLETION" || fail "zsh completion does not parse"
# compinit finds it on fpath and registers it for the program.
run_capture env HOME="$SCRATCH" zsh -fc \
  'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[vesk-launcher]' \
  _ "$(dirname "$ZSH_COMPLETION")"
expect_eq "zsh registers the completion" "$OUT" "_vesk-launcher"
fish --no-execute "$FISH_COMPLETION" || fail "fish completion does not parse"
# fish_complete WORDS: the candidates fish offers (without descriptions), sorted.
fish_complete() {
  env HOME="$SCRATCH" fish -c 'source $argv[1]; complete -C $argv[2]' "$FISH_COMPLETION" "$1" | cut -f1 | sort
}
expect_eq "fish completes every subcommand" "$(fish_complete 'vesk-launcher ')" "$(printf '%s\n' "${SUBS[@]}" | sort)"
expect_eq "fish completes the program's options" "$(fish_complete 'vesk-launcher --')" "--help"
for sub in "${SUBS[@]}"; do
  expect_eq "fish completes the options of $sub" "$(fish_complete "vesk-launcher $sub --")" "$(options_of "$sub")"
done
expect_contains "fish shows the help text" \
  "$(env HOME="$SCRATCH" fish -c 'source $argv[1]; complete -C "vesk-launcher run --ma"' "$FISH_COMPLETION")" \
  "Path to the package manifest (TOML)"

# --- the Debian package ---------------------------------------------------
if ! DEB="$(VESK_BUILD_DIR="$B" "$S/scripts/package" "$SCRATCH/pkg" 2>"$SCRATCH/package.log")"; then
  fail "scripts/package: $(tail -20 "$SCRATCH/package.log")"
else
  expect_eq "one package" "$(printf '%s\n' "$DEB" | wc -l)" "1"
  contents="$(dpkg-deb --contents "$DEB" | awk '{ print $6 }' | sed -e 's|^\./||' -e 's|/$||')"
  for f in "${expected_files[@]}" usr/lib/vesk-runtime; do
    grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
  done
  # The package holds what the DESTDIR install holds, nothing more.
  installed="$(cd "$D" && find . -mindepth 1 | sed 's|^\./||' | sort)"
  expect_eq "package tree equals the installed tree" "$(sort <<<"$contents")" "$installed"
  expect_contains "Depends" "$(dpkg-deb -f "$DEB" Depends)" "bubblewrap"
  expect_eq "Recommends" "$(dpkg-deb -f "$DEB" Recommends)" "xdg-dbus-proxy, libsecret-tools"
  expect_eq "Package" "$(dpkg-deb -f "$DEB" Package)" "vesk"
  dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles >"$SCRATCH/conffiles" 2>/dev/null
  expect_eq "conffiles" "$(cat "$SCRATCH/conffiles")" "/etc/pam.d/vesk-unlock"
  if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$DEB" || echo "lintian has remarks (not failures of this test)"
  else
    echo "lintian is not installed: its checks were skipped"
  fi
fi

exit $((FAILURES > 0))
