#!/usr/bin/env bash
# Bad input around a launch, checked with the probe. A broken capability file
# or an invalid granted path costs the app its extra grants, says so once and
# never widens the sandbox; a launch that must be refused says why, exits 1
# and starts no sandbox at all. Run as root, then again as a plain user.
source "$(dirname "$0")/sandbox.bash"

manifest "$SCRATCH/probe.toml" org.test.Probe service
mkdir -p "$SCRATCH/hidden"
echo "host secret" >"$SCRATCH/hidden/secret"

# --- capability files -----------------------------------------------------
unreadable="WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only"
malformed="WARN launcher::capabilities: capability file malformed; launching with manifest permissions only"
invalid_path="WARN launcher::capabilities: ignoring filesystem capability: not an absolute path below the root"
good="$(grant_record org.test.Probe "$SCRATCH/hidden" Read)"
no_verb='{"subject":{"Principal":{"App":"org.test.Probe"}},"scope":"Workspace","effect":"Grant"}'
# name | file content ("-" for no file) | the one warning
cap_cases=(
  "missing file|-|$unreadable"
  "not JSON|[{\"subject\": |$malformed"
  "an object|{}|$malformed"
  "one bad record after a good one|[$good,$no_verb]|$malformed"
  "the root granted|[$(grant_record org.test.Probe / Write)]|$invalid_path path=/"
  "a relative path|[$(grant_record org.test.Probe hidden Read)]|$invalid_path path=hidden"
  "a .. component|[$(grant_record org.test.Probe "$SCRATCH/granted/../hidden" Write)]|$invalid_path"
)
mkdir -p "$SCRATCH/granted"
i=0
for row in "${cap_cases[@]}"; do
  IFS='|' read -r name content warning <<<"$row"
  file="$SCRATCH/caps-$i.json"
  i=$((i + 1))
  [ "$content" != - ] && printf '%s' "$content" >"$file"
  service "$SCRATCH/probe.toml" --capabilities "$file" -- stat:"$SCRATCH/hidden" stat:"$SCRATCH/hidden/secret" \
    stat:/hidden stat:/etc/passwd write:/run/vesk/app/ran
  expect_status "$name" 0
  expect_probe "$name: the app ran" write /run/vesk/app/ran ok
  expect_eq "$name: warnings" "$(count_lines "WARN " "$OUT")" 1
  expect_contains "$name" "$OUT" "$warning"
  for path in "$SCRATCH/hidden" "$SCRATCH/hidden/secret" /hidden /etc/passwd; do
    expect_probe "$name: nothing widened" stat "$path" ENOENT
  done
done

# --- refused launches -----------------------------------------------------
# Each of these would let the probe write a file into its directory (or, for
# a URI, print what it got as its argument) if a sandbox were started.
manifest "$SCRATCH/fs-write.toml" org.test.Probe service '[sandbox.fs]' 'read = ["/x"]' 'write = ["/srv", "/tmp"]'
manifest "$SCRATCH/fs-read.toml" org.test.Probe service '[sandbox.fs]' 'read = ["/usr/bin", "/opt"]'
manifest "$SCRATCH/gui.toml" org.test.Gui app
echo "not a directory" >"$SCRATCH/data-file"
started=write:/run/vesk/app/started
prefix="vesk-launcher: refusing to launch"
# name | extra variable | launcher arguments (tab separated) | first line of stderr
refusal_cases=(
  "declared fs.write||run	--service	--manifest	$SCRATCH/fs-write.toml	--	$started|$prefix: package \`org.test.Probe\` declares \`sandbox.fs.write = [/srv]\`, and an app does not choose where it writes."
  "declared fs.read||run	--service	--manifest	$SCRATCH/fs-read.toml	--	$started|$prefix: package \`org.test.Probe\` declares \`sandbox.fs.read = [/usr/bin]\`, and an app does not choose what it reads."
  "URI with a leading blank||run	--manifest	$SCRATCH/gui.toml	--open-uri	 x:y|vesk-launcher: refusing URI open: malformed URI"
  "URI with a trailing blank||run	--manifest	$SCRATCH/gui.toml	--open-uri	$started |vesk-launcher: refusing URI open: malformed URI"
  "URI of an undeclared scheme||run	--manifest	$SCRATCH/gui.toml	--open-uri	$started|vesk-launcher: refusing URI open: org.test.Gui does not declare scheme write"
  "service launch of an app||run	--service	--manifest	$SCRATCH/gui.toml	--	$started|vesk-launcher: refusing managed-service launch: org.test.Gui is \`app\`, not a service package"
  "data home is a file|XDG_DATA_HOME=$SCRATCH/data-file|run	--service	--manifest	$SCRATCH/probe.toml	--	$started|$prefix \`org.test.Probe\`: could not create its directory at $SCRATCH/data-file/vesk-rooms/personal/org.test.Probe (Not a directory (os error 20)). An app with nowhere to write loses the user's work on exit, so this is a refusal rather than a launch into a read-only sandbox."
)
for row in "${refusal_cases[@]}"; do
  IFS='|' read -r name var args expected <<<"$row"
  IFS=$'\t' read -r -a argv <<<"$args"
  vars=()
  [ -n "$var" ] && vars=("$var")
  launch "${vars[@]}" "${argv[0]}" --payload-root "$PKG" "${argv[@]:1}"
  expect_status "$name" 1
  expect_eq "$name" "$(head -n1 <<<"$ERR")" "$expected"
  expect_eq "$name: no sandbox" "$OUT" ""
  found="$(find "$SCRATCH" -name 'started*')"
  [ -z "$found" ] || fail "$name: the probe ran and wrote $found"
done

# --- app ids that are not reverse-DNS ------------------------------------
# An id names the payload mount, a Landlock rule, the per-app directory and
# the legacy directory adopted on first launch. Each of these is refused
# before anything on disk is touched: the user's login keyring stays where
# it is, no directory is made, the probe never runs.
mkdir -p "$DATA/keyrings"
echo "login keyring" >"$DATA/keyrings/login.keyring"
rule='1 to 255 bytes, at least two components separated by ".", each component non-empty and made of ASCII letters, digits, "_" and "-"'
# name | manifest id | --app-id (empty for none) | refused id as quoted
id_cases=(
  "single component|keyrings||\"keyrings\""
  "dot-dot path|x/../../../proc||\"x/../../../proc\""
  "blank|org.victim.my app||\"org.victim.my app\""
  "slash|org.victim.my/app||\"org.victim.my/app\""
  "empty component|org..app||\"org..app\""
  "--app-id with a slash|org.test.Probe|org.victim.my/app|\"org.victim.my/app\""
  "--app-id naming a user directory|org.test.Probe|keyrings|\"keyrings\""
  "manifest id behind a good --app-id|../../proc|org.test.Probe|\"../../proc\""
)
for row in "${id_cases[@]}"; do
  IFS='|' read -r name id app_id quoted <<<"$row"
  if [ -z "$app_id" ]; then
    manifest "$SCRATCH/bad-id.toml" "$id" service
    launch run --service --manifest "$SCRATCH/bad-id.toml" --payload-root "$PKG" -- "$started"
  else
    # A service launch takes no other id than its manifest's: start the app.
    manifest "$SCRATCH/bad-id.toml" "$id" app
    launch run --manifest "$SCRATCH/bad-id.toml" --payload-root "$PKG" --app-id "$app_id"
  fi
  expect_status "$name" 1
  expect_eq "$name" "$ERR" "vesk-launcher: refusing to launch: app id $quoted is not a reverse-DNS id ($rule)"
  expect_eq "$name: no sandbox" "$OUT" ""
  found="$(find "$SCRATCH" -name 'started*')"
  [ -z "$found" ] || fail "$name: the probe ran and wrote $found"
done
expect_eq "login keyring untouched" "$(cat "$DATA/keyrings/login.keyring")" "login keyring"
for room in "$DATA"/vesk-rooms/*; do
  for entry in "$room"/*; do
    case "$(basename "$entry")" in
      org.test.Probe) ;;
      *) fail "a refused id left a directory: $entry" ;;
    esac
  done
done

# The state an app already has survives every refusal above.
expect_eq "state kept" "$(cat "$(app_dir org.test.Probe)/ran")" "probe"

run_again_unprivileged
finish
