// Each constructor composes its finished text where the failure is known;
// names and paths from outside input are quoted or made displayable here, so
// callers pass raw values.
#include "launcher/launch_error.hpp"

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk {

// The manifest error's text becomes the whole message unchanged, with no prefix added; the other
// constructors prefix or wrap their input.
LaunchError LaunchError::manifest_load(std::string text) {
  return {Kind::ManifestLoad, std::move(text)};
}

LaunchError LaunchError::fs_block(std::string text) {
  return {Kind::FsBlock, "refusing to launch: " + text};
}

// The id is quoted and escaped, but `rule` goes in verbatim inside parentheses. For example, app
// id `foo` with rule "needs a dot" gives: refusing to launch: app id, then the quoted `foo`, then
// "is not a reverse-DNS id (needs a dot)".
LaunchError LaunchError::invalid_app_id(const std::string& app_id, std::string_view rule) {
  return {Kind::InvalidAppId, "refusing to launch: app id " + quote_escaped(app_id) + " is not a reverse-DNS id (" +
                                  std::string(rule) + ")"};
}

// Only `dir` goes through display_path. The system error text is put in parentheses as given.
LaunchError LaunchError::app_dir_create(const std::string& app_id, const std::filesystem::path& dir,
                                        const std::string& system_error) {
  return {Kind::AppDirCreate, "refusing to launch `" + app_id + "`: could not create its directory at " +
                                  display_path(dir) + " (" + system_error +
                                  "). An app with nowhere to write loses the user's work on exit, so this "
                                  "is a refusal rather than a launch into a read-only sandbox."};
}

LaunchError LaunchError::no_data_home(const std::string& app_id) {
  return {Kind::NoDataHome, "refusing to launch `" + app_id +
                                "`: neither XDG_DATA_HOME nor HOME is set, so there is no user data directory "
                                "to put this app's per-room state in."};
}

// This is the only constructor that passes `missing_required`. Every other one leaves it false, so
// is_missing_required_service() can be true only for values built here with the flag set.
LaunchError LaunchError::service(std::string text, bool missing_required) {
  return {Kind::Service, std::move(text), missing_required};
}

LaunchError LaunchError::seccomp(std::string text) {
  return {Kind::Seccomp, std::move(text)};
}

// spawn and runner_missing both produce Kind::Spawn. Callers can tell a failed spawn from a
// missing bwrap only by the message text.
LaunchError LaunchError::spawn(const std::string& system_error) {
  return {Kind::Spawn, "spawning bwrap: " + system_error};
}

LaunchError LaunchError::runner_missing() {
  return {Kind::Spawn, "bwrap not found on PATH; install bubblewrap"};
}

// The parts are joined with no separator after the path, so `problem` must bring its own leading
// space or ": ". For example, "payload root", path /p and " is not a directory" give "payload root
// /p is not a directory", with the path in display_path's form.
LaunchError LaunchError::bad_launch_input(std::string_view what, const std::filesystem::path& path,
                                          std::string_view problem) {
  return {Kind::BadLaunchInput, std::string(what) + " " + display_path(path) + std::string(problem)};
}

LaunchError LaunchError::io(const std::string& system_error) {
  return {Kind::Io, "io error: " + system_error};
}

// Each searched path is made displayable first, then the list is rendered by quote_list. The
// advice names the two ways out: installing the runtime, or the missing-runtime flag.
LaunchError LaunchError::runtime_not_found(const std::string& runtime,
                                           const std::vector<std::filesystem::path>& searched) {
  std::vector<std::string> paths;
  for (const auto& p : searched) paths.push_back(display_path(p));
  return {Kind::RuntimeNotFound,
          "manifest declares runtime `" + runtime + "` but no bundle was found at any of: " + quote_list(paths) +
              ". Install it with `vesk-install runtime install --version <v> --from-host`, or pass "
              "--allow-missing-runtime to fall back to --minimal-libs / no runtime binds."};
}

// The runtime value is echoed inside backticks as given.
LaunchError LaunchError::runtime_malformed(const std::string& runtime) {
  return {Kind::RuntimeMalformed,
          "manifest declares runtime `" + runtime + "` but the value is not in `<name>/<version>` form"};
}

LaunchError LaunchError::runtime_unsigned(const std::filesystem::path& bundle) {
  return {Kind::RuntimeUnsigned, "runtime bundle at " + display_path(bundle) +
                                     " is unsigned — refuse to launch. Pass --allow-unsigned-runtime for "
                                     "bring-up / debugging."};
}

// `reason` is placed after the fixed text without quoting. The sentence then ends with the same
// escape flag as runtime_unsigned.
LaunchError LaunchError::runtime_bad_signature(const std::filesystem::path& bundle, const std::string& reason) {
  return {Kind::RuntimeBadSignature, "runtime bundle at " + display_path(bundle) +
                                         " failed signature check: " + reason +
                                         ". Rebuild the bundle with a trusted publisher or pass "
                                         "--allow-unsigned-runtime."};
}

// The granted hosts are rendered through quote_list. The gate's own error text is placed in
// parentheses.
LaunchError LaunchError::egress_gate(const std::vector<std::string>& hosts, const std::string& gate_error_text) {
  return {Kind::EgressGate,
          "refusing to launch: this app was granted access to " + quote_list(hosts) +
              " and that can only be enforced by brokering its traffic, but the egress gate could not start (" +
              gate_error_text +
              "). Launching anyway would mean giving it unrestricted outbound access, which is not what was "
              "granted. Set VESK_LAUNCHER_NET_GATE=off to do that deliberately."};
}

// The same "refusing …: reason" shape is used by uri_refused and managed_service; each has its own
// Kind.
LaunchError LaunchError::uri_refused(const std::string& reason) {
  return {Kind::UriRefused, "refusing URI open: " + reason};
}

LaunchError LaunchError::managed_service(const std::string& reason) {
  return {Kind::ManagedService, "refusing managed-service launch: " + reason};
}

// The text always blames the identity signing broker, whatever `reason` says.
LaunchError LaunchError::authored_launch(const std::string& reason) {
  return {Kind::AuthoredLaunch, "refusing authored launch: identity signing broker could not start (" + reason + ")"};
}

// Takes no input, so the message is fixed text.
LaunchError LaunchError::lost_entrypoint_token() {
  return {Kind::LostEntrypointToken,
          "internal error: the sandbox argv lost its trailing entrypoint token before a splice step could run. "
          "This should never happen — refusing to launch rather than risk a command line silently missing one "
          "of its sandboxing directives."};
}

}  // namespace vesk
