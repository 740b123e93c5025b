// The dry run of a packaged launch: the launch's own plan (launch_steps.hpp)
// shown instead of started. The per-app directory's path is computed, not
// made; services are looked at, not connected; the portal proxy, identity
// broker and egress gate are described, not started. What comes out is the
// plan, the warnings the launch would log and the bwrap argument list it
// would spawn, or the refusal the launch would give.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/run/launch_steps.hpp"

namespace vesk::run {

// One declared service as the launch would find it.
struct ServicePlan {
  std::string name;
  std::string socket;           // <services directory>/<name>.sock
  bool exists = false;          // a socket is there now
  std::optional<int> child_fd;  // the number the app would see; none when skipped
  std::string requirement;      // as the manifest writes it
};

// Everything the dry run shows, in display order.
struct DryRunReport {
  std::string app_id;
  std::string seccomp_profile;
  std::vector<std::string> seccomp_rules;
  std::string allocator_library;  // empty: none
  bool shadow_stack = false;
  std::string runtime;  // "<dir> (<version>)" or "none"
  std::string runtime_verification;
  std::string app_dir;
  std::vector<std::string> granted_ro;
  std::vector<std::string> granted_rw;
  std::vector<std::string> devices;
  std::vector<std::string> gpu_nodes;  // each device node the launch binds, and whether this host has it
  std::string open;                    // the --open file or --open-uri URI, or "none"
  std::string network;                 // "none", "host" or "gated"
  std::string network_reason;          // the plan in words and why
  std::vector<std::string> hosts;
  std::string gate;    // the socket the gate would listen at, or "none"
  std::string proxy;   // the portal proxy's host socket, or "none"
  std::string broker;  // "starts" or "none"
  std::vector<ServicePlan> services;
  bool landlock_enforced = true;
  std::vector<std::string> landlock_ro;
  std::vector<std::string> landlock_rw;
  std::string landlock_network;
  std::vector<DescriptorEntry> descriptors;
  std::vector<std::string> environment;  // NAME=value, as the sandbox's --setenv sets them
  std::vector<std::string> warnings;     // every WARN event the launch would log: "target: message key=value
  std::vector<std::string> bwrap_argv;   // starting with "bwrap"
};

// Runs the pipeline's decisions for `manifest` without lasting effects.
// Refuses exactly where, and with the error that, the launch would.
std::expected<DryRunReport, LaunchError> plan_launch(const package::Manifest& manifest,
                                                     const std::filesystem::path& payload_root,
                                                     const LaunchRequest& request);

// The report as aligned "label : value" lines, the bwrap argv last, one
// argument per line. Activation tokens are shown as "<hidden>".
std::string dry_run_text(const DryRunReport& report);

// The same as one JSON object (keys in display order), newline-terminated.
std::string dry_run_json(const DryRunReport& report);

// plan_launch, then the report on standard output in the chosen form; the
// outcome is a zero wait status so the command exits 0. Meanwhile log events
// go to standard error, so standard output holds the report alone.
std::expected<LaunchOutcome, LaunchError> dry_run_with_manifest(const package::Manifest& manifest,
                                                                const std::filesystem::path& payload_root,
                                                                const LaunchRequest& request, bool json);

// Loads the manifest at `manifest_path` as a launch does, then dry_run_with_manifest.
std::expected<LaunchOutcome, LaunchError> dry_run_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                     const std::filesystem::path& payload_root,
                                                                     const LaunchRequest& request, bool json);

}  // namespace vesk::run
