#!/usr/bin/env bash
# The README's "Your first package" walk-through, run as written: its sh
# block is taken from README.md and run in a scratch directory with a scratch
# HOME and the built programs first on PATH. Every command must succeed, the
# app must have kept both notes in its own directory, and the package must
# be gone afterwards.
source "$(dirname "$0")/common.bash"

S="$VESK_SOURCE_DIR"
block="$(awk '/^## Your first package/ { inside = 1 } inside && /^```sh$/ { copy = 1; next }
              copy && /^```$/ { exit } copy { print }' "$S/README.md")"
[ -n "$block" ] || fail "README.md has no sh block under \"## Your first package\""
printf '%s\n' "$block" > "$SCRATCH/walkthrough.sh"

mkdir -p "$SCRATCH/work" "$SCRATCH/home"
bin="$SCRATCH/bin"
mkdir -p "$bin"
ln -s "$VESK_BUILD_DIR/src/vesk-launcher" "$bin/vesk-launcher"
ln -s "$VESK_BUILD_DIR/src/install/vesk-install" "$bin/vesk-install"
run_capture env -i PATH="$bin:/usr/bin:/bin" HOME="$SCRATCH/home" \
  bash -c 'set -euo pipefail; cd "$1" && source "$2"' _ "$SCRATCH/work" "$SCRATCH/walkthrough.sh"
expect_status "the walk-through" 0
expect_contains "the app shows both notes" "$OUT" "buy milk
call the plumber"
expect_contains "the walk-through removes the package" "$OUT" "removed org.example.Notes"
expect_eq "the notes file" "$(cat "$SCRATCH/home/.local/share/vesk-rooms/personal/org.example.Notes/notes.txt")" \
  "buy milk
call the plumber"
[ ! -e "$SCRATCH/home/.local/share/vesk-apps/packages/org.example.Notes" ] || fail "the removed package left its copy"

finish
