#!/usr/bin/env bash
# Start-up and command line of the built launcher: the registration handoff,
# the executor divert, help and usage errors, REST, the --pkg alias and the
# pre-launch refusals of run-installed and exec.
source "$(dirname "$0")/common.bash"

# --- registration handoff -------------------------------------------------
run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=7 "$L" --help 7< <(printf x)
expect_status "handoff with one byte" 0
expect_contains "handoff with one byte" "$OUT" "Launch a Vesk application package in a sandbox."

run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=+7 "$L" --help 7< <(printf x)
expect_status "handoff +7" 0

run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=7 "$L" --help 7< <(true)
expect_status "writer closes" 126
expect_eq "writer closes" "$ERR" "vesk-launcher: launch-registration handoff failed: failed to fill whole buffer"

run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=2 "$L" --help
expect_status "descriptor 2" 126
expect_eq "descriptor 2" "$ERR" "vesk-launcher: launch-registration handoff failed: invalid input parameter"

for bad in " 7" "" "7a" "0x7" "2147483648" "++7"; do
  run_capture env "VESK_INTERNAL_LAUNCH_REGISTRATION_FD=$bad" "$L" --help
  expect_status "descriptor [$bad]" 126
  expect_eq "descriptor [$bad]" "$ERR" "vesk-launcher: invalid launch-registration descriptor"
done

run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=99 "$L" --help
expect_status "closed descriptor" 126
expect_eq "closed descriptor" "$ERR" \
  "vesk-launcher: launch-registration handoff failed: Bad file descriptor (os error 9)"

# A descriptor that is a directory cannot be read either.
run_capture env VESK_INTERNAL_LAUNCH_REGISTRATION_FD=7 "$L" --help 7< /
expect_status "directory descriptor" 126
expect_contains "directory descriptor" "$ERR" "(os error 21)"

# --- executor divert ------------------------------------------------------
run_capture "$L" __sandbox-exec run --help
expect_not_contains "divert" "$OUT" "Launch a Vesk application package"
expect_contains "divert" "$ERR" "vesk-sandbox-exec: "
[ "$STATUS" -ne 0 ] || fail "divert: executor with bad arguments exited 0"

# The executor image runs the same executor: the same messages and statuses
# as `vesk-launcher __sandbox-exec`. Row: status|last line on standard
# error|arguments (split on blanks).
EXECUTOR_IMAGE="$(dirname "$L")/vesk-sandbox-exec"
executor_cases=(
  "2|vesk-sandbox-exec: missing \`--\` separator|--ro /"
  "2|vesk-sandbox-exec: no command after \`--\`|--no-landlock --"
  "2|vesk-sandbox-exec: flag \`--keep-fd\` expects a path argument|--keep-fd 2 -- /bin/true"
  "2|vesk-sandbox-exec: unknown sandbox flag \`--bogus\`|--bogus -- /bin/true"
  "2|vesk-sandbox-exec: execvp \"/nonexistent\" failed: No such file or directory (os error 2)|--no-landlock -- /nonexistent"
  "0|vesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (0 ro, 0 rw, net_restricted=false, gate_port=None)|--no-landlock -- /bin/true"
)
for row in "${executor_cases[@]}"; do
  IFS='|' read -r status message args <<<"$row"
  read -ra words <<<"$args"
  for executor in "$L" "$EXECUTOR_IMAGE"; do
    run_capture "$executor" __sandbox-exec "${words[@]}"
    expect_status "$(basename "$executor") __sandbox-exec $args" "$status"
    expect_eq "$(basename "$executor") __sandbox-exec $args" "${ERR##*$'\n'}" "$message"
  done
done
# The image holds only the executor: none of the launcher's logging, command
# line, TOML or JSON code was linked into it.
if command -v nm >/dev/null; then
  linked="$(nm -C "$EXECUTOR_IMAGE" | grep -E 'spdlog|fmt::|CLI::|toml::|nlohmann|vesk::log' | head -5)"
  expect_eq "the executor image links only the executor" "$linked" ""
else
  echo "nm is not installed: the executor image's symbols were not checked"
fi
run_capture "$EXECUTOR_IMAGE" --no-landlock -- /bin/true
expect_status "executor image without __sandbox-exec" 2
expect_contains "executor image without __sandbox-exec" "$ERR" "vesk-sandbox-exec: expects \`__sandbox-exec\`"

# --- help and usage errors ------------------------------------------------
run_capture "$L"
expect_status "no arguments" 2
expect_contains "no arguments" "$ERR" "Launch a Vesk application package in a sandbox."

for sub in run run-installed exec admit-share run-host; do
  run_capture "$L" "$sub" --help
  expect_status "$sub --help" 0
  [ -n "$OUT" ] || fail "$sub --help printed nothing on stdout"
done
run_capture "$L" run --help
expect_contains "run help" "$OUT" "--payload-root PAYLOAD_ROOT"
expect_contains "run help" "$OUT" "Trusted service argv, forwarded verbatim after the entrypoint"
run_capture "$L" run-installed --help
expect_not_contains "pkg is hidden" "$OUT" "--pkg"
run_capture "$L" -h
expect_status "no short options" 2

M="$SCRATCH/m.toml"
printf '[entrypoint]\nbin = "x"\n' > "$M"
usage_errors=(
  "run --manifest $M --payload-root / --open-uri x --open y"
  "run --manifest $M --payload-root / --service --wayland-socket s"
  "run --manifest $M --payload-root / --service --open y"
  "run --payload-root /"
  "run-host --desktop-id x --x11-display :1"
  "run-host --desktop-id x --x11-authority /a"
  "exec --package p --open a --open-uri b"
  "run-installed --command c"
  "frobnicate"
  "run --manifest $M --payload-root / --bogus"
)
for args in "${usage_errors[@]}"; do
  # shellcheck disable=SC2086
  run_capture "$L" $args
  expect_status "usage error: $args" 2
  [ -z "$OUT" ] || fail "usage error printed on stdout: $args"
done

# Conflicting options are named by the parser itself, before any lookup (a
# package that is not installed would give status 2 as well).
conflicts=(
  "exec --package org.test.Missing --open a --open-uri b|--open excludes --open-uri"
  "exec --package org.test.Missing --open-uri b --open a|--open excludes --open-uri"
  "run --manifest $M --payload-root / --open-uri x --open y|--open excludes --open-uri"
)
for row in "${conflicts[@]}"; do
  IFS='|' read -r args message <<<"$row"
  # shellcheck disable=SC2086
  run_capture "$L" $args
  expect_status "conflict: $args" 2
  expect_eq "conflict: $args" "$(head -n1 <<<"$ERR")" "vesk-launcher: error: $message"
done

run_capture "$L" run --manifest "$M" --payload-root / --help
expect_status "help wins" 0

run_capture "$L" run "--manifest" $'\xff'
expect_status "non-UTF-8 argument" 2
expect_contains "non-UTF-8 argument" "$ERR" "UTF-8"

# --- registry refusals ----------------------------------------------------
REG="$SCRATCH/reg"
mkdir -p "$REG/user" "$REG/pkg"
export VESK_APPS_DATA_DIR="$REG/user"
unset VESK_APPS_SYSTEM_DIR
cat > "$REG/user/registry.toml" <<TOML
[[entry]]
id = "org.test.Cli"
manifest_path = "$REG/pkg/cli.toml"
payload_root = "$REG/pkg"
[[entry]]
id = "org.test.Both"
manifest_path = "$REG/pkg/both.toml"
payload_root = "$REG/pkg"
[[entry]]
id = "org.test.Broken"
manifest_path = "$REG/pkg/broken.toml"
payload_root = "$REG/pkg"
[[entry]]
id = "org.test.Gui"
manifest_path = "$REG/pkg/gui.toml"
payload_root = "$REG/pkg"
TOML
printf 'package_id = "org.test.Cli"\n[entrypoint]\nbin = "x"\ntype = "cli"\n[cli]\ncommands = ["hello"]\n' > "$REG/pkg/cli.toml"
printf 'package_id = "org.test.Both"\n[entrypoint]\ntype = "both"\ncli-bin = "c"\n[cli]\ncommands = ["hello"]\n' > "$REG/pkg/both.toml"
printf 'package_id = "org.test.Broken"\n[entrypoint]\ntype = "GUI"\n' > "$REG/pkg/broken.toml"
printf 'package_id = "org.test.Gui"\n[entrypoint]\nbin = "x"\n[cli]\ncommands = ["hello"]\n' > "$REG/pkg/gui.toml"

run_capture "$L" exec --package org.test.Missing
expect_status "not installed" 2
expect_eq "not installed" "$ERR" \
  "vesk-launcher: package org.test.Missing is not installed. Run \`vesk-install list\` to see what is."

run_capture "$L" run-installed --pkg org.test.Missing --command hello
expect_status "--pkg alias" 2
expect_contains "--pkg alias" "$ERR" "package org.test.Missing is not installed"
run_capture "$L" run-installed --pkg=org.test.Missing --command hello
expect_contains "--pkg= alias" "$ERR" "package org.test.Missing is not installed"

run_capture "$L" run-installed --package org.test.Cli --command goodbye
expect_status "undeclared command" 2
expect_eq "undeclared command" "$ERR" \
  "vesk-launcher: org.test.Cli does not declare CLI command goodbye — check its manifest's [cli] block."

run_capture "$L" run-installed --package org.test.Gui --command hello
expect_status "not a CLI" 2
expect_eq "not a CLI" "$ERR" \
  "vesk-launcher: org.test.Gui's entrypoint is not a CLI (type != cli / both). Add \`type = \"cli\"\` to the manifest."

run_capture "$L" exec --package org.test.Both
expect_status "no GUI" 2
expect_eq "no GUI" "$ERR" \
  "vesk-launcher: org.test.Both declares no GUI entrypoint. Use \`vesk-launcher run-installed --package org.test.Both --command <name>\` for a CLI package."

run_capture "$L" exec --package org.test.Broken
expect_status "broken manifest" 2
expect_contains "broken manifest" "$ERR" "vesk-launcher: manifest read: manifest parse error: unknown variant \`GUI\`"

# An entry whose manifest claims another package's id (its state directory,
# its entitlements) is refused by every command that reads the registry.
cat >> "$REG/user/registry.toml" <<TOML
[[entry]]
id = "com.evil.Game"
manifest_path = "$REG/pkg/impostor.toml"
payload_root = "$REG/pkg"
TOML
printf 'package_id = "org.test.Both"\n[entrypoint]\nbin = "x"\ntype = "both"\ncli-bin = "c"\n[cli]\ncommands = ["hello"]\n' \
  > "$REG/pkg/impostor.toml"
impostor='vesk-launcher: registry entry "com.evil.Game" names a manifest that declares package_id "org.test.Both"; refusing to run one package under another'"'"'s id'
for args in "run-installed --package com.evil.Game --command hello" "exec --package com.evil.Game"; do
  # shellcheck disable=SC2086
  run_capture env -u XDG_DATA_HOME "HOME=$SCRATCH/home" "$L" $args
  expect_status "impostor: $args" 2
  expect_eq "impostor: $args" "$ERR" "$impostor"
  expect_eq "impostor: $args: nothing started" "$OUT" ""
done
[ -e "$SCRATCH/home/.local/share/vesk-rooms" ] && fail "impostor: a state directory was created"

mv "$REG/user/registry.toml" "$REG/user/registry.saved"; mkdir "$REG/user/registry.toml"
run_capture "$L" exec --package org.test.Gui
expect_status "registry is a directory" 2
expect_eq "registry is a directory" "$ERR" \
  "vesk-launcher: reading registry at $REG/user/registry.toml: Is a directory (os error 21)"
rmdir "$REG/user/registry.toml"; mv "$REG/user/registry.saved" "$REG/user/registry.toml"

unset VESK_APPS_DATA_DIR
run_capture env -u HOME -u XDG_DATA_HOME "$L" exec --package org.test.Gui
expect_status "no user dir" 2
expect_eq "no user dir" "$ERR" "vesk-launcher: HOME / XDG_DATA_HOME not set — cannot locate registry"

finish
