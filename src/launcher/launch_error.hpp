// LaunchError: every way a launch can fail after the command line has been
// accepted. Each value carries its finished, user-facing text; nested errors
// of other modules are carried by their text so this header stays a leaf.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class LaunchError {
 public:
  enum class Kind {
    ManifestLoad,
    FsBlock,
    InvalidAppId,
    AppDirCreate,
    NoDataHome,
    Service,
    Seccomp,
    Spawn,
    Io,
    RuntimeNotFound,
    RuntimeMalformed,
    RuntimeUnsigned,
    RuntimeBadSignature,
    EgressGate,
    UriRefused,
    ManagedService,
    AuthoredLaunch,
    LostEntrypointToken,
    BadLaunchInput,
  };

  // `manifest_error_text` is the ManifestError's own text.
  static LaunchError manifest_load(std::string manifest_error_text);
  // `refusal_text` is the FsDeclared refusal's own text.
  static LaunchError fs_block(std::string refusal_text);
  // `app_id` is the refused id as given (quoted and escaped in the text),
  // `rule` the rule it breaks, in words.
  static LaunchError invalid_app_id(const std::string& app_id, std::string_view rule);
  static LaunchError app_dir_create(const std::string& app_id, const std::filesystem::path& dir,
                                    const std::string& system_error);
  static LaunchError no_data_home(const std::string& app_id);
  // Returned by the services step, still a seam of the pipeline.
  // `service_error_text` is the service error's own text; `missing_required`
  // marks the kind that reports a required service as not found.
  static LaunchError service(std::string service_error_text, bool missing_required);
  static LaunchError seccomp(std::string seccomp_error_text);
  static LaunchError spawn(const std::string& system_error);
  // bwrap is not on the runner's search path.
  static LaunchError runner_missing();
  // A path the request names that the launch cannot use: `what` names it
  // ("payload root", "Wayland socket"), `problem` says why ("is not a
  // directory", or ": " and the system error text).
  static LaunchError bad_launch_input(std::string_view what, const std::filesystem::path& path,
                                      std::string_view problem);
  static LaunchError io(const std::string& system_error);
  static LaunchError runtime_not_found(const std::string& runtime, const std::vector<std::filesystem::path>& searched);
  static LaunchError runtime_malformed(const std::string& runtime);
  static LaunchError runtime_unsigned(const std::filesystem::path& bundle);
  static LaunchError runtime_bad_signature(const std::filesystem::path& bundle, const std::string& reason);
  static LaunchError egress_gate(const std::vector<std::string>& hosts, const std::string& gate_error_text);
  static LaunchError uri_refused(const std::string& reason);
  static LaunchError managed_service(const std::string& reason);
  // Returned by the identity-broker step, still a seam of the pipeline.
  static LaunchError authored_launch(const std::string& reason);
  static LaunchError lost_entrypoint_token();

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // True exactly for a Service error that reports a required service as not found.
  bool is_missing_required_service() const { return kind_ == Kind::Service && missing_required_; }

 private:
  LaunchError(Kind kind, std::string text, bool missing_required = false)
      : kind_(kind), text_(std::move(text)), missing_required_(missing_required) {}

  Kind kind_;
  std::string text_;
  bool missing_required_;
};

}  // namespace vesk
