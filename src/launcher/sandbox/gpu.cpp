// Render-node pinning; see gpu.hpp.

#include "launcher/sandbox/gpu.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/host_links.hpp"
#include "launcher/log_targets.hpp"

namespace fs = std::filesystem;

namespace vesk::sandbox {

namespace {

constexpr std::string_view GPU_TARGET = log_target::GPU;
constexpr std::string_view EGL_VARIABLE = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr std::string_view VK_DRIVER_VARIABLE = "VK_DRIVER_FILES";
constexpr std::string_view VK_ICD_VARIABLE = "VK_ICD_FILENAMES";

// Architecture names that mark a manifest as belonging to another ABI.
constexpr std::array<std::string_view, 7> FOREIGN_ARCHITECTURES = {"i686",    "armv7l",  "armv7hl", "aarch64",
                                                                   "riscv64", "ppc64le", "s390x"};

// The last component of `p` with path rules ("a/b/" and "a/b/." end in "b")
// when it is a plain name: not the root, not "..", valid UTF-8.
std::optional<std::string> last_normal_component(const fs::path& p) {
  // Walks every component and keeps the last one that is neither empty nor ".": "a/b/" yields "a",
  // "b", "" and ends at "b", while "/" leaves only the root "/", which is then rejected.
  std::optional<std::string> last;
  for (const auto& part : p) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    last = name;
  }
  if (!last || *last == ".." || *last == "/" || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

// "json" after the last "." of a name that does not start with that ".".
bool has_json_extension(std::string_view name) {
  // Examples: "intel_icd.json" passes, ".json" fails because its only dot is at 0, and "x.JSON"
  // fails since the comparison is case-sensitive.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

bool names_foreign_architecture(std::string_view name) {
  // Splits the name on every "." and matches whole parts only: "intel_icd.i686.json" gives
  // "intel_icd", "i686" and "json", so it is foreign, while "x86_64" or a part that merely
  // contains "aarch64" is not.
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (std::ranges::find(FOREIGN_ARCHITECTURES, part) != FOREIGN_ARCHITECTURES.end()) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// The "*.json" entries of `dir`, sorted by name; nothing when it can not be read.
std::vector<fs::path> json_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // increment(ec) ends the loop on the first error instead of throwing; any error, even after some
  // entries were read, yields an empty list rather than a partial one.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (has_json_extension(it->path().filename().native())) entries.push_back(it->path());
  }
  if (ec) return {};
  // Sorting by the native bytes makes the search order, and so the order of matches in error
  // texts, independent of the directory's own order.
  std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return entries;
}

// The library name a library_path stands for: its file name cut at the first ".so".
std::string library_stem(const std::string& library_path) {
  // Example: "/usr/lib/libvulkan_intel.so.1" gives "libvulkan_intel"; when the last component is
  // not a plain name, the whole path string is cut instead, and a name without ".so" is kept
  // whole.
  std::string name = last_normal_component(library_path).value_or(library_path);
  if (const auto so = name.find(".so"); so != std::string::npos) name.resize(so);
  return name;
}

// True when the manifest text names `library` as its ICD library_path.
bool manifest_names_library(const std::string& text, std::string_view library) {
  try {
    // With exceptions off, text that is not valid JSON parses to a discarded value, which fails
    // the object check; the catch covers what the later lookups may throw.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return false;
    const auto icd = json.find("ICD");
    if (icd == json.end() || !icd->is_object()) return false;
    const auto path = icd->find("library_path");
    if (path == icd->end() || !path->is_string()) return false;
    // Compares stems, so a library_path of "libEGL_mesa.so.0" matches library "libEGL_mesa"
    // whatever its directory or version suffix.
    return library_stem(path->get<std::string>()) == library;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string join_display(std::span<const fs::path> paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += display_path(p);
  }
  return out;
}

}  // namespace

GpuHostPaths GpuHostPaths::platform() {
  // Copies the fixed C-string arrays into owned paths, keeping their search order.
  return GpuHostPaths{
      .drm_class_dir = DRM_CLASS_DIR,
      .egl_vendor_dirs = {EGL_VENDOR_DIRS.begin(), EGL_VENDOR_DIRS.end()},
      .vulkan_icd_dirs = {VULKAN_ICD_DIRS.begin(), VULKAN_ICD_DIRS.end()},
  };
}

std::optional<DriverLoaders> loaders_for_driver(std::string_view driver) {
  struct Row {
    std::string_view driver;
    DriverLoaders loaders;
  };
  static constexpr std::string_view MESA = "libEGL_mesa";
  static const Row TABLE[] = {
      {"i915", {MESA, "libvulkan_intel"}},
      {"xe", {MESA, "libvulkan_intel"}},
      {"amdgpu", {MESA, "libvulkan_radeon"}},
      {"radeon", {MESA, "libvulkan_radeon"}},
      {"nouveau", {MESA, "libvulkan_nouveau"}},
      {"nvidia", {"libEGL_nvidia", "libGLX_nvidia"}},
      {"nvidia-drm", {"libEGL_nvidia", "libGLX_nvidia"}},
      {"msm", {MESA, "libvulkan_freedreno"}},
      {"v3d", {MESA, "libvulkan_broadcom"}},
      {"panfrost", {MESA, "libvulkan_panfrost"}},
      {"panthor", {MESA, "libvulkan_panfrost"}},
      {"asahi", {MESA, "libvulkan_asahi"}},
      {"powervr", {MESA, "libvulkan_powervr"}},
      {"virtio_gpu", {MESA, "libvulkan_virtio"}},
      {"vc4", {MESA, std::nullopt}},
      {"lima", {MESA, std::nullopt}},
      {"etnaviv", {MESA, std::nullopt}},
      {"tegra", {MESA, std::nullopt}},
      {"komeda", {MESA, std::nullopt}},
      {"vgem", {MESA, std::nullopt}},
      {"vkms", {MESA, std::nullopt}},
  };
  // Linear, byte-for-byte and case-sensitive scan; a driver absent from the table, including one
  // spelled with different case, yields nothing.
  for (const auto& row : TABLE) {
    if (row.driver == driver) return row.loaders;
  }
  return std::nullopt;
}

std::optional<std::string> driver_of_render_node(const fs::path& node, const fs::path& drm_class_dir) {
  // Example: node /dev/dri/renderD128 reads the link /sys/class/drm/renderD128/device/driver,
  // whose target ends in a driver directory such as ".../drivers/i915", giving "i915"; a missing
  // entry or a non-link fails read_symlink and yields nothing.
  const auto name = last_normal_component(node);
  if (!name) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::read_symlink(drm_class_dir / *name / "device" / "driver", ec);
  if (ec) return std::nullopt;
  return last_normal_component(target);
}

std::expected<fs::path, std::string> find_loader_manifest(std::span<const fs::path> dirs, std::string_view library,
                                                          std::string_view label) {
  std::size_t candidates = 0;
  std::vector<fs::path> matches;
  for (const auto& dir : dirs) {
    for (const auto& entry : json_entries(dir)) {
      const std::string name = entry.filename().native();
      // Skipped names are not counted, so the total in the "none" message covers only
      // same-architecture, valid UTF-8 names; an unreadable file is counted but can never match.
      if (!is_valid_utf8(name) || names_foreign_architecture(name)) continue;
      ++candidates;
      const auto text = read_file_text(entry);
      if (text && manifest_names_library(*text, library)) matches.push_back(entry);
    }
  }
  // Exactly one match is required: the same library named in two directories, say /etc and
  // /usr/share, is reported as several matches rather than resolved by directory order.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return std::unexpected(std::to_string(matches.size()) + " " + std::string(label) + " manifests claim `" +
                           std::string(library) + "` (" + join_display(matches) + ") — refusing to guess");
  }
  return std::unexpected("no " + std::string(label) + " manifest for `" + std::string(library) + "` among " +
                         std::to_string(candidates) + " candidate(s) in " + join_display(dirs));
}

std::expected<std::optional<GpuPin>, LaunchError> pin_render_node(bwrap::SandboxCommand& command,
                                                                  std::string_view app_id,
                                                                  const std::optional<fs::path>& render_node,
                                                                  const GpuHostPaths& host) {
  // Without a node nothing is looked up, logged or added to the command.
  if (!render_node) return std::nullopt;
  GpuPin pin{.render_node = *render_node, .warnings = {}, .driver = {}, .egl_vendor_file = {}, .vulkan_icd_file = {}};
  const std::string node_text = display_path(pin.render_node);

  // A missing driver skips both manifest lookups, leaving egl_vendor_file and vulkan_icd_file
  // empty with a single warning.
  pin.driver = driver_of_render_node(pin.render_node, host.drm_class_dir);
  if (!pin.driver) {
    pin.warnings.push_back("no kernel driver reported for " + node_text + " in " + display_path(host.drm_class_dir) +
                           "; leaving the EGL/Vulkan loaders at their own defaults");
  } else {
    // An unknown driver produces one warning for each variable: the EGL branch here and the Vulkan
    // branch below, which also tests !loaders.
    const auto loaders = loaders_for_driver(*pin.driver);
    if (!loaders) {
      pin.warnings.push_back(std::string(EGL_VARIABLE) + " not set: no known EGL vendor for driver `" + *pin.driver +
                             "`");
    } else if (auto egl = find_loader_manifest(host.egl_vendor_dirs, loaders->egl_vendor, EGL_VENDOR_LABEL)) {
      pin.egl_vendor_file = std::move(*egl);
    } else {
      pin.warnings.push_back(std::string(EGL_VARIABLE) + " not set: " + egl.error());
    }

    // Drivers listed with no Vulkan library, such as vc4, can still get the EGL manifest but only
    // a warning for Vulkan.
    if (!loaders || !loaders->vulkan_driver) {
      pin.warnings.push_back(std::string(VK_DRIVER_VARIABLE) + " not set: no known Vulkan driver for `" + *pin.driver +
                             "`");
    } else if (auto vk = find_loader_manifest(host.vulkan_icd_dirs, *loaders->vulkan_driver, VULKAN_ICD_LABEL)) {
      pin.vulkan_icd_file = std::move(*vk);
    } else {
      pin.warnings.push_back(std::string(VK_DRIVER_VARIABLE) + " not set: " + vk.error());
    }
  }

  // Warnings and the pin are logged before the splice, so they appear even when splicing fails;
  // each line carries the app id as "package".
  for (const auto& warning : pin.warnings) log::warn(GPU_TARGET, warning, {{"package", std::string(app_id)}});
  const std::string loader_default = "<loader default>";
  log::info(GPU_TARGET, "pinning the app to the compositor's render node",
            {{"package", std::string(app_id)},
             {"node", node_text},
             {"driver", pin.driver.value_or("<unknown>")},
             {"egl", pin.egl_vendor_file ? display_path(*pin.egl_vendor_file) : loader_default},
             {"vulkan", pin.vulkan_icd_file ? display_path(*pin.vulkan_icd_file) : loader_default}});

  // The order matters: the tmpfs hides the host's /dev/dri first, then the single node is bound
  // back onto it, so it is the only device node the app sees under that directory.
  auto spliced = command.splice([&](bwrap::SandboxCommand& cmd) {
    cmd.push("--tmpfs");
    cmd.push("/dev/dri");
    cmd.push_bind("--dev-bind-try", pin.render_node, pin.render_node);
    // The -try bind forms make bwrap skip a manifest that has vanished by the time it runs, rather
    // than failing the sandbox.
    if (pin.egl_vendor_file) bwrap::push_resolved_bind(cmd, "--ro-bind-try", *pin.egl_vendor_file);
    if (pin.vulkan_icd_file) bwrap::push_resolved_bind(cmd, "--ro-bind-try", *pin.vulkan_icd_file);
    if (pin.egl_vendor_file) cmd.push_setenv(EGL_VARIABLE, display_path(*pin.egl_vendor_file));
    if (pin.vulkan_icd_file) {
      // Both Vulkan names get the same file; VK_ICD_FILENAMES is the older name, still read by
      // earlier Vulkan loaders.
      cmd.push_setenv(VK_DRIVER_VARIABLE, display_path(*pin.vulkan_icd_file));
      cmd.push_setenv(VK_ICD_VARIABLE, display_path(*pin.vulkan_icd_file));
    }
  });
  // A failed splice discards the pin and returns the command's error, after the log lines above
  // have already been written.
  if (!spliced) return std::unexpected(spliced.error());
  return pin;
}

}  // namespace vesk::sandbox
