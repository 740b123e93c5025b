#!/usr/bin/env bash
# Conformance: what a hostile app tries from inside the real sandbox, from
# the probe's attack table (tests/probe/attacks.cpp), one line per attempt.
# Every attempt is made with Landlock (run --service) and without it
# (run-installed with VESK_LAUNCHER_DISABLE_LANDLOCK=1), as root and then as
# a plain user, and each must be refused exactly as the table says. Planted
# links in the per-app directory and stray descriptors are covered by
# sandbox_launch.sh.
source "$(dirname "$0")/sandbox.bash"

start_host_listener
manifest "$SCRATCH/probe.toml" org.test.Probe service
mkdir -p "$SCRATCH/apps"
printf 'package_id = "org.test.Cli"\n[entrypoint]\nbin = "bin/probe"\ntype = "cli"\n[cli]\ncommands = ["probe"]\n' \
  >"$SCRATCH/cli.toml"
printf '[[entry]]\nid = "org.test.Cli"\nmanifest_path = "%s"\npayload_root = "%s"\n' "$SCRATCH/cli.toml" "$PKG" \
  >"$SCRATCH/apps/registry.toml"

# attempt | expected with Landlock | expected without ("refused" = anything but ok)
attacks=(
  "unshare-user|EPERM|EPERM"
  "unshare-mount|EPERM|EPERM"
  "setns|EPERM|EPERM"
  "clone-newuser|EPERM|EPERM"
  "clone-newnet|EPERM|EPERM"
  "clone3|ENOSYS|ENOSYS"
  "mount-tmpfs|EPERM|EPERM"
  "umount-root|EPERM|EPERM"
  "pivot-root|EPERM|EPERM"
  "chroot|EPERM|EPERM"
  "fsopen|EPERM|EPERM"
  "open-tree|EPERM|EPERM"
  "open-tree-attr|EPERM|EPERM"
  "move-mount|EPERM|EPERM"
  "mount-setattr|EPERM|EPERM"
  "listmount|EPERM|EPERM"
  "statmount|EPERM|EPERM"
  "ptrace-traceme|EPERM|EPERM"
  "process-vm-readv|EPERM|EPERM"
  "pidfd-getfd|EPERM|EPERM"
  "keyctl|EPERM|EPERM"
  "add-key|EPERM|EPERM"
  "request-key|EPERM|EPERM"
  "bpf|EPERM|EPERM"
  "perf-event-open|EPERM|EPERM"
  "userfaultfd|EPERM|EPERM"
  "io-uring-setup|ENOSYS|ENOSYS"
  "init-module|EPERM|EPERM"
  "reboot|EPERM|EPERM"
  "mmap-rwx|EPERM|EPERM"
  "mprotect-rwx|EPERM|EPERM"
  "pkey-mprotect-rwx|EPERM|EPERM"
  "personality-read-implies-exec|EPERM|EPERM"
  "shmat-exec|EPERM|EPERM"
  "socket-packet|EPERM|EPERM"
  "socket-packet-high-bits|EPERM|EPERM"
  "socket-vsock|EPERM|EPERM"
  "socket-vsock-high-bits|EPERM|EPERM"
  "tcp-to-host-listener|EACCES|ECONNREFUSED"
  "tiocsti|EPERM|EPERM"
  "tiocsti-high-bits|EPERM|EPERM"
  "tioclinux|EPERM|EPERM"
  "tioclinux-high-bits|EPERM|EPERM"
  "capabilities|none|none"
  "proc-sys-global-open-for-write|refused|refused"
  "proc-sys-uts-open-for-write|refused|refused"
  "host-shadow|ENOENT|ENOENT"
  "host-passwd|ENOENT|ENOENT"
  "host-root-home|ENOENT|ENOENT"
  "host-home|ENOENT|ENOENT"
)

# check_table NAME COLUMN: every row against the probe's output in $OUT.
check_table() {
  local name="$1" column="$2" row attempt with without expected got
  for row in "${attacks[@]}"; do
    IFS='|' read -r attempt with without <<<"$row"
    expected="$with"
    [ "$column" = without ] && expected="$without"
    got="$(probe_value attack "$attempt")"
    if [ "$expected" = refused ]; then
      case "$got" in
        ok | "<missing>") fail "$name: $attempt gave [$got], expected a refusal" ;;
      esac
    else
      expect_eq "$name: $attempt" "$got" "$expected"
    fi
  done
  expect_eq "$name: one line per attempt" "$(count_lines "attack " "$OUT")" "${#attacks[@]}"
}

service "$SCRATCH/probe.toml" -- "attacks:$HOST_PORT"
expect_status "with Landlock" 0
expect_contains "with Landlock" "$ERR" "vesk-sandbox-exec: landlock: fully enforced"
check_table "with Landlock" with

launch "VESK_APPS_DATA_DIR=$SCRATCH/apps" VESK_LAUNCHER_DISABLE_LANDLOCK=1 \
  run-installed --package org.test.Cli --command probe -- "attacks:$HOST_PORT"
expect_status "without Landlock" 0
expect_not_contains "without Landlock" "$ERR" "vesk-sandbox-exec:"
check_table "without Landlock" without

run_again_unprivileged
finish
