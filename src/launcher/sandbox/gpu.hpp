// GPU access for a sandboxed app.
//
// The compositor names the DRM render node it renders on itself.
// pin_render_node() replaces the sandbox's /dev/dri by a directory holding
// only the compositor's node and points the EGL and Vulkan loaders at exactly
// the vendor and driver manifests that match the node's kernel driver (found
// through sysfs and the glvnd / Vulkan manifest directories), so an app can
// neither wander onto another GPU nor guess a wrong driver. A manifest that
// is a symbolic link on the host is bound at the file it resolves to. Lookup failures
// never refuse a launch: they become warnings and leave the loaders at their
// own defaults.
//
// The sysfs directory and the manifest directories are parameters so tests
// can run on fixture trees; production uses the platform defaults below.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::sandbox {

inline constexpr const char* DRM_CLASS_DIR = "/sys/class/drm";
inline constexpr std::array<const char*, 3> EGL_VENDOR_DIRS = {
    "/etc/glvnd/egl_vendor.d", "/usr/share/glvnd/egl_vendor.d", "/usr/local/share/glvnd/egl_vendor.d"};
inline constexpr std::array<const char*, 3> VULKAN_ICD_DIRS = {"/etc/vulkan/icd.d", "/usr/share/vulkan/icd.d",
                                                               "/usr/local/share/vulkan/icd.d"};

inline constexpr std::string_view EGL_VENDOR_LABEL = "EGL vendor";
inline constexpr std::string_view VULKAN_ICD_LABEL = "Vulkan ICD";

// Where the GPU step looks on the host.
struct GpuHostPaths {
  std::filesystem::path drm_class_dir;                 // sysfs DRM class directory
  std::vector<std::filesystem::path> egl_vendor_dirs;  // searched in this order
  std::vector<std::filesystem::path> vulkan_icd_dirs;  // searched in this order

  // The platform's fixed locations.
  static GpuHostPaths platform();
};

// The loader libraries known for one kernel driver.
struct DriverLoaders {
  std::string_view egl_vendor;                    // e.g. "libEGL_mesa"
  std::optional<std::string_view> vulkan_driver;  // e.g. "libvulkan_intel"; nothing when none is known
};

// The libraries for kernel driver `driver` (compared byte for byte), or
// nothing for a driver this table does not know.
std::optional<DriverLoaders> loaders_for_driver(std::string_view driver);

// The kernel driver of render node `node`: the last component of the target
// of the "device/driver" link of the node's entry in `drm_class_dir`. Nothing
// when any part of that fails or is not a valid UTF-8 name.
std::optional<std::string> driver_of_render_node(const std::filesystem::path& node,
                                                 const std::filesystem::path& drm_class_dir = DRM_CLASS_DIR);

// The one manifest in `dirs` (searched in order; "*.json" entries sorted by
// name, foreign-architecture names skipped) whose "ICD"."library_path" names
// `library` (the file name cut at its first ".so"). The error text says how
// many matched (several: refusing to guess) or that none did, using `label`
// ("EGL vendor", "Vulkan ICD").
std::expected<std::filesystem::path, std::string> find_loader_manifest(std::span<const std::filesystem::path> dirs,
                                                                       std::string_view library,
                                                                       std::string_view label);

// What pin_render_node() decided.
struct GpuPin {
  std::filesystem::path render_node;                     // the --render-node path, unchanged
  std::vector<std::string> warnings;                     // why a loader variable was left unset
  std::optional<std::string> driver;                     // the node's kernel driver
  std::optional<std::filesystem::path> egl_vendor_file;  // the EGL vendor manifest chosen
  std::optional<std::filesystem::path> vulkan_icd_file;  // the Vulkan driver manifest chosen
};

// When `render_node` is given: finds the node's driver and its manifests under
// `host`, logs each warning (WARN) and the pin (INFO) on target
// "vesk_launcher::gpu" with `app_id` (the manifest's id), and splices "--tmpfs /dev/dri",
// a "--dev-bind-try" of the node, "--ro-bind-try" of each manifest found and
// the loader variables. Nothing (and no look at the command) without a node;
// fails only with LostEntrypointToken.
std::expected<std::optional<GpuPin>, LaunchError> pin_render_node(
    bwrap::SandboxCommand& command, std::string_view app_id, const std::optional<std::filesystem::path>& render_node,
    const GpuHostPaths& host = GpuHostPaths::platform());

}  // namespace vesk::sandbox
