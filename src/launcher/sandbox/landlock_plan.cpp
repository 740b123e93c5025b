// The executor's Landlock plan; see landlock_plan.hpp.
#include "launcher/sandbox/landlock_plan.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::sandbox {

// Entries keep the order in which they are pushed, and duplicates are not merged. The package's
// payload root always comes first, and the /tmp and /dev read-write entries always come near the
// end.
std::vector<PlanEntry> executor_plan(const PlanInputs& in) {
  std::vector<PlanEntry> plan;
  auto ro = [&](std::string_view p) { plan.push_back({false, std::string(p)}); };
  auto rw = [&](std::string_view p) { plan.push_back({true, std::string(p)}); };

  ro(std::string(bwrap::PAYLOAD_MOUNT_ROOT) + "/" + in.package_id);
  // Loader paths of the bundle are added only when a bundle mount exists.
  if (in.bundle_mount) {
    ro(*in.bundle_mount);
    for (const auto& p : in.bundle_loader_paths) ro(p);
  }
  for (const auto& p : in.minimal_host_libs) ro(p);
  for (auto p : bwrap::SYSTEM_READ_PROFILE) ro(p);
  if (in.host_network)
    for (auto p : bwrap::NETWORK_FILES) ro(p);
  // A null caps pointer adds no workspace paths. Workspace paths go through utf8_lossy, so the
  // rule may name a different path if they are not valid UTF-8.
  if (in.caps) {
    for (const auto& p : in.caps->ro) ro(utf8_lossy(p));
    for (const auto& p : in.caps->rw) rw(utf8_lossy(p));
  }
  if (in.proxy_socket) ro(*in.proxy_socket);
  if (in.wayland_socket) rw(*in.wayland_socket);
  for (const auto& p : in.gpu_loader_files) ro(p);
  if (in.render_node) rw(*in.render_node);
  rw(package::APP_DIR_MOUNT);
  for (auto p : bwrap::GPU_DEVICE_NODES) rw(p);
  rw("/tmp");
  rw("/dev");
  if (in.gated) rw(bwrap::GATE_SOCKET_IN_SANDBOX);
  return plan;
}

void log_landlock_summary(bool host_network, bool net_restricted, bool enforce) {
  // The count is the system read profile, plus the network files when host_network is true, plus
  // one. For example, 10 profile paths and 3 network files give 14.
  const std::size_t rules = bwrap::SYSTEM_READ_PROFILE.size() + (host_network ? bwrap::NETWORK_FILES.size() : 0) + 1;
  log::info(log_target::LANDLOCK, "landlock plan derived",
            {{"rules", std::to_string(rules)},
             {"net_restricted", net_restricted ? "true" : "false"},
             {"enforce", enforce ? "true" : "false"}});
}

}  // namespace vesk::sandbox
