#!/usr/bin/env bash
# --dry-run against the launch it describes: for the same request, the bwrap
# argument list a dry run prints (as text and as JSON) is the one the real
# launch logs at debug level in its "spawning sandbox" event, except for the
# egress gate's host socket, which is named after the launcher's process id
# (/run/user/<uid>/vesk/net/<pid>.sock) and so differs from one process to the
# next. A dry run leaves the data home as it found it, the JSON holds the same
# values as the text, and a refused launch is refused by the dry run with the
# same text and status. Covers run, run-installed and exec.
source "$(dirname "$0")/sandbox.bash"

if [ ! -x /usr/bin/python3 ]; then
  fail "python3 is needed (scripts/install-deps)"
  finish
fi
# The gate's socket lives in /run/user/<uid>, which a login session provides.
if [ ! -d "/run/user/$(id -u)" ]; then
  if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 700 "/run/user/0"; else fail "/run/user/$(id -u) is missing"; fi
fi

# listing DIR: every path below DIR with its type, or "absent".
listing() {
  if [ -e "$1" ]; then (cd "$1" && find . -printf '%y %p\n' | LC_ALL=C sort); else echo absent; fi
}

# compare_argv NAME LOG JSON TEXT: the argv of the "spawning sandbox" event in
# LOG equals the bwrap_argv of the JSON plan and the "bwrap" lines of the text
# plan, the gate's per-process socket name aside; the WARN events in LOG are
# the plan's warnings.
compare_argv() {
  local verdict
  verdict="$(/usr/bin/python3 - "$2" "$3" "$4" <<'PY'
import json, re, shlex, sys
log, plan_json, plan_text = (open(p, encoding="utf-8").read() for p in sys.argv[1:4])
events = [l for l in log.splitlines() if l.startswith("DEBUG launcher::run: spawning sandbox ")]
if len(events) != 1:
    print(f"expected one spawning event, found {len(events)}"); sys.exit()
value = events[0].split(" argv=", 1)[1]
real = shlex.split(json.loads(value) if value.startswith('"') else value)
plan = json.loads(plan_json)
text = [l.split(": ", 1)[1] for l in plan_text.splitlines() if re.match(r"^bwrap +: ", l)]
pid_socket = re.compile(r"^(/run/user/\d+/vesk/net/)\d+\.sock$")
norm = lambda argv: [pid_socket.sub(r"\1<pid>.sock", a) for a in argv]
if norm(real) != norm(plan["bwrap_argv"]):
    print("real " + json.dumps(real) + "\ndry  " + json.dumps(plan["bwrap_argv"])); sys.exit()
if norm(text) != norm(plan["bwrap_argv"]):
    print("text and JSON argv differ: " + json.dumps([(t, j) for t, j in zip(text, plan["bwrap_argv"]) if t != j][:3]) + f" {len(text)} {len(plan['bwrap_argv'])}"); sys.exit()
warnings = [l[len("WARN "):] for l in log.splitlines() if l.startswith("WARN ")]
if warnings != plan["warnings"]:
    print("real warnings " + json.dumps(warnings) + "\ndry  " + json.dumps(plan["warnings"])); sys.exit()
print("same")
PY
)"
  expect_eq "$1: dry-run argv and warnings against the launch's" "$verdict" "same"
}

# --- run: a gated app with a read grant in a workspace room -------------------
mkdir -p "$SCRATCH/shared"
host_grant() {  # ID PATTERN
  printf '{"subject":{"Principal":{"App":"%s"}},"scope":{"NetHost":"%s"},"effect":"Grant","verb":"Read"}' "$1" "$2"
}
manifest "$SCRATCH/probe.toml" org.test.Probe service '[sandbox.net]' 'mode = "off"'
printf '[%s,%s]' "$(grant_record org.test.Probe "$SCRATCH/shared" Read)" "$(host_grant org.test.Probe example.org)" \
  >"$SCRATCH/grants.json"
run_args=("$SCRATCH/probe.toml" --workspace-id room-1 --capabilities "$SCRATCH/grants.json")
debug=("SPDLOG_LEVEL=debug" "XDG_RUNTIME_DIR=$SCRATCH/run")

before="$(listing "$DATA")"
service "${debug[@]}" "${run_args[@]}" --dry-run -- env
expect_status "run --dry-run" 0
printf '%s\n' "$OUT" >"$SCRATCH/plan.txt"
expect_eq "run --dry-run leaves the data home alone" "$(listing "$DATA")" "$before"
expect_contains "text: app id" "$OUT" "app-id            : org.test.Probe"
expect_contains "text: seccomp" "$OUT" "seccomp-profile   : vesk-default"
expect_contains "text: app dir" "$OUT" "app-dir           : $(app_dir org.test.Probe room-1) (not created)"
expect_contains "text: grant" "$OUT" "grant-ro          : $SCRATCH/shared"
expect_contains "text: network" "$OUT" "network           : gated"
expect_contains "text: hosts" "$OUT" "host              : example.org"
expect_contains "text: network in words" "$OUT" "network-why       : gated to example.org: the user's network grant"
expect_contains "text: the GPU nodes every launch binds" "$OUT" "gpu-node          : /dev/dri ("
expect_contains "text: nothing to open" "$OUT" "open              : none"
# A workspace launch without an identity service: the launch warns, so does the plan.
expect_contains "text: the launch's warning" "$OUT" \
  "warning           : launcher::services: identity service is unavailable; app receives public metadata only"
expect_contains "text: landlock" "$OUT" "landlock-rw       : /run/vesk/app"
expect_contains "text: seccomp descriptor" "$OUT" "descriptor        : 16 seccomp filter (vesk-default) for bwrap"
expect_contains "text: environment" "$OUT" "env               : VESK_WORKSPACE_ID=room-1"
expect_eq "text: the argv comes last" "$(tail -n 2 <<<"$OUT")" "$(printf 'bwrap             : %s\n' \
  /var/vesk-apps/org.test.Probe/bin/probe env)"

service "${debug[@]}" "${run_args[@]}" --dry-run --json -- env
expect_status "run --dry-run --json" 0
printf '%s\n' "$OUT" >"$SCRATCH/plan.json"
expect_eq "run --dry-run --json leaves the data home alone" "$(listing "$DATA")" "$before"
json_check="$(/usr/bin/python3 - "$SCRATCH/plan.json" "$SCRATCH/plan.txt" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1], encoding="utf-8"))
text = {}
for line in open(sys.argv[2], encoding="utf-8").read().splitlines():
    label, value = line.split(" : ", 1) if " : " in line else line.split(": ", 1)
    text.setdefault(label.strip(), []).append(value)
checks = [
    ("app-id", [plan["app_id"]]),
    ("seccomp-profile", [plan["seccomp"]["profile"]]),
    ("seccomp-rule", plan["seccomp"]["rules"]),
    ("grant-ro", plan["grants"]["ro"] or ["none"]),
    ("network", [plan["network"]["plan"]]),
    ("host", plan["network"]["hosts"] or ["none"]),
    ("landlock-ro", plan["landlock"]["ro"]),
    ("landlock-rw", plan["landlock"]["rw"]),
    ("landlock-network", [plan["landlock"]["network"]]),
    ("env", plan["environment"]),
    ("network-why", [plan["network"]["reason"]]),
    ("gpu-node", plan["gpu_nodes"]),
    ("open", [plan["open"]]),
    ("warning", plan["warnings"] or ["none"]),
    ("app-dir", [plan["app_dir"] + " (not created)"]),
]
bad = [label for label, expected in checks if text.get(label) != expected]
print("same" if not bad else "differ: " + " ".join(bad))
PY
)"
expect_eq "the JSON holds the text's values" "$json_check" "same"

service "${debug[@]}" "${run_args[@]}" -- env
expect_status "run" 0
printf '%s\n' "$OUT" >"$SCRATCH/real.log"
compare_argv "run" "$SCRATCH/real.log" "$SCRATCH/plan.json" "$SCRATCH/plan.txt"
[ -d "$(app_dir org.test.Probe room-1)" ] || fail "run: the real launch made no per-app directory"

# --- run-installed and exec -------------------------------------------------
mkdir -p "$SCRATCH/apps"
printf 'package_id = "org.test.Cli"\n[entrypoint]\nbin = "bin/probe"\ntype = "cli"\n[cli]\ncommands = ["probe"]\n' \
  >"$SCRATCH/cli.toml"
printf 'package_id = "org.test.Gui"\n[package]\nkind = "gui"\n[entrypoint]\nbin = "bin/probe"\ntype = "gui"\n' \
  >"$SCRATCH/gui.toml"
printf '[[entry]]\nid = "%s"\nmanifest_path = "%s"\npayload_root = "%s"\n' \
  org.test.Cli "$SCRATCH/cli.toml" "$PKG" org.test.Gui "$SCRATCH/gui.toml" "$PKG" >"$SCRATCH/apps/registry.toml"
installed=("${debug[@]}" "VESK_APPS_DATA_DIR=$SCRATCH/apps")
for cmd in "run-installed --package org.test.Cli --command probe" "exec --package org.test.Gui --workspace-id r2"; do
  read -ra words <<<"$cmd"
  before="$(listing "$DATA")"
  launch "${installed[@]}" "${words[@]}" --dry-run
  expect_status "${words[0]} --dry-run" 0
  printf '%s\n' "$OUT" >"$SCRATCH/plan.txt"
  launch "${installed[@]}" "${words[@]}" --dry-run --json
  expect_status "${words[0]} --dry-run --json" 0
  printf '%s\n' "$OUT" >"$SCRATCH/plan.json"
  expect_eq "${words[0]} --dry-run leaves the data home alone" "$(listing "$DATA")" "$before"
  launch "${installed[@]}" "${words[@]}"
  printf '%s\n' "$OUT" >"$SCRATCH/real.log"
  compare_argv "${words[0]}" "$SCRATCH/real.log" "$SCRATCH/plan.json" "$SCRATCH/plan.txt"
done

# --- refusals: the same words and status as the launch ------------------------
manifest "$SCRATCH/needs.toml" org.test.Needs service '[sandbox.services]' 'missing-svc = "required@1"'
{
  printf 'package_id = "org.test.NoRuntime"\n[package]\nkind = "service"\nruntime = "vesk-runtime/0.0.404"\n'
  printf '[entrypoint]\nbin = "bin/probe"\ntype = "both"\n'
} >"$SCRATCH/no-runtime.toml"
# A regular file where the required service's socket belongs: the launch
# cannot connect to it, and its dry run says so instead of planning a socket.
mkdir -p "$SCRATCH/run-file/vesk/services"
echo "not a socket" >"$SCRATCH/run-file/vesk/services/missing-svc.sock"
# A gated app launched by a user whose /run/user/<uid> does not exist (no
# login session): the gate's socket directory cannot be made there. Root
# only: the user is nobody, under an empty /run/user of a private mount
# namespace; what nobody reads is staged where it can read it.
no_run_user=()
if [ "$(id -u)" -eq 0 ] && [ -z "${VESK_TEST_UNPRIVILEGED:-}" ]; then
  stage="$SCRATCH/nobody"
  chmod 711 "$SCRATCH"
  mkdir -p -m 755 "$stage" "$stage/pkg/bin"
  cp "$L" "$stage/vesk-launcher"
  cp "$PKG/bin/probe" "$stage/pkg/bin/probe"
  manifest "$stage/gated.toml" org.test.Gated service '[sandbox.net]' 'mode = "allowlist"' 'hosts = ["example.org"]'
  chmod -R a+rX "$stage"
  mkdir -p "$stage/home"
  chown 65534:65534 "$stage/home"
  no_run_user=(unshare -m sh -c 'mount -t tmpfs -o mode=755 tmpfs /run/user && exec "$@"' sh
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i "HOME=$stage/home" "$stage/vesk-launcher")
else
  echo "SKIP: a user without /run/user/<uid>: needs root for the mount namespace"
fi
# NAME|VARIABLE|LAUNCHER ARGUMENTS (split at blanks)|COMMAND (split at blanks; empty: the launcher)
refusals=(
  "a required service is missing|XDG_RUNTIME_DIR=$SCRATCH/run|run --service --manifest $SCRATCH/needs.toml"
  "a required service's socket is a regular file|XDG_RUNTIME_DIR=$SCRATCH/run-file|run --service --manifest $SCRATCH/needs.toml"
  "no data home|HOME=|run --service --manifest $SCRATCH/probe.toml"
  "an app id that is a path|LANG=C|run --manifest $SCRATCH/gui.toml --app-id ../escape"
  "a URI of an undeclared scheme|LANG=C|run --manifest $SCRATCH/gui.toml --open-uri mailto:x"
  "a service launch of an app|LANG=C|run --service --manifest $SCRATCH/gui.toml"
  "a runtime bundle that is not installed|VESK_RUNTIME_BUNDLE_DIR=$SCRATCH/no-bundles|run --service --manifest $SCRATCH/no-runtime.toml"
)
[ ${#no_run_user[@]} -gt 0 ] &&
  refusals+=("a gated app without /run/user/<uid>|LANG=C|run --service --manifest $stage/gated.toml|no-run-user")
for row in "${refusals[@]}"; do
  IFS='|' read -r name var words command <<<"$row"
  read -ra words <<<"$words"
  root="$PKG"
  if [ "$command" = no-run-user ]; then
    root="$stage/pkg"
    run_capture "${no_run_user[@]}" run --service --manifest "$stage/gated.toml" --payload-root "$root"
  else
    launch "SPDLOG_LEVEL=off" "$var" "${words[@]}" --payload-root "$root"
  fi
  real_status=$STATUS real_out=$OUT real_err=$ERR
  [ "$real_status" -ne 0 ] || fail "$name: the launch was not refused"
  for form in "--dry-run" "--dry-run --json"; do
    read -ra flags <<<"$form"
    if [ "$command" = no-run-user ]; then
      run_capture "${no_run_user[@]}" run --service --manifest "$stage/gated.toml" --payload-root "$root" "${flags[@]}"
      # The dry run's log events go to standard error; the refusal is its last line.
      ERR="$(tail -n 1 <<<"$ERR")" real_err_last="$(tail -n 1 <<<"$real_err")"
      OUT="" real_out_cmp=""
    else
      launch "SPDLOG_LEVEL=off" "$var" "${words[@]}" --payload-root "$root" "${flags[@]}"
      real_err_last="$real_err" real_out_cmp="$real_out"
    fi
    expect_status "$name ($form)" "$real_status"
    expect_eq "$name ($form): message" "$ERR" "$real_err_last"
    expect_eq "$name ($form): nothing on standard output" "$OUT" "$real_out_cmp"
  done
done
if [ ${#no_run_user[@]} -gt 0 ]; then
  run_capture "${no_run_user[@]}" run --service --manifest "$stage/gated.toml" --payload-root "$stage/pkg"
  expect_contains "a gated app without /run/user/<uid>: the refusal" "$(tail -n 1 <<<"$ERR")" \
    "creating the gate socket directory /run/user/65534/vesk/net: Permission denied (os error 13)"
fi

# --json without --dry-run is a usage error.
service "$SCRATCH/probe.toml" --json -- env
[ "$STATUS" -ne 0 ] || fail "--json alone was accepted"

run_again_unprivileged
finish
