# Helpers for the tests that launch real programs packaged in
# tests/fixtures/gallery (sourced after sandbox.bash, not run). Each program
# has a directory there with its manifest, its payload files, and in
# "grants" what it needs beyond the fixed profile, one "VERB PATH" a line
# with a comment saying why.
GALLERY="$VESK_SOURCE_DIR/tests/fixtures/gallery"

# capabilities ID GRANTS-FILE [RECORD...]: prints the capability file (JSON)
# granting ID the lines of GRANTS-FILE, followed by the given records.
capabilities() {
  local id="$1" file="$2" verb path records=()
  shift 2
  while read -r verb path; do
    [[ -z "$verb" || "$verb" == "#"* ]] && continue
    records+=("$(grant_record "$id" "$path" "$verb")")
  done <"$file"
  records+=("$@")
  local IFS=,
  printf '[%s]' "${records[*]}"
}

# gallery_package NAME: copies the program's directory into $SCRATCH/NAME
# (the payload root; its manifest is $SCRATCH/NAME/manifest.toml), readable
# by everyone as an installed package is.
gallery_package() {
  cp -r "$GALLERY/$1" "$SCRATCH/$1"
  chmod -R a+rX "$SCRATCH/$1"
}

# host_grant ID NAME: a capability record granting ID the network host NAME.
host_grant() {
  printf '{"subject":{"Principal":{"App":"%s"}},"scope":{"NetHost":"%s"},"effect":"Grant","verb":"Read"}' "$1" "$2"
}

# ensure_runtime_dir: the /run/user/<uid> that a login session provides
# (the gate's socket lives there), made for root; for the plain user of the
# second run it is made by the root run beforehand.
ensure_runtime_dir() {
  if [ ! -d "/run/user/$(id -u)" ]; then
    if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 700 "/run/user/0"; else fail "/run/user/$(id -u) is missing"; fi
  fi
  if [ -z "${VESK_TEST_UNPRIVILEGED:-}" ] && [ "$(id -u)" -eq 0 ]; then
    if id vesktest >/dev/null 2>&1 || useradd -m vesktest || id vesktest >/dev/null 2>&1; then
      local uid
      uid="$(id -u vesktest)"
      [ -d "/run/user/$uid" ] || install -d -m 700 -o vesktest -g vesktest "/run/user/$uid"
    fi
  fi
}
