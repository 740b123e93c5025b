// Render-node pinning on fixture trees: a sysfs DRM class
// directory with "device/driver" links, and glvnd / Vulkan manifest
// directories written by each test.

#include "launcher/sandbox/gpu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/log.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::sandbox;

namespace {

// command_with_token pushes this last, and every pin test expects it to still be the final
// argument, so pin_render_node has to insert its own arguments in front of it; a command without
// it fails with LostEntrypointToken.
constexpr const char* TOKEN = "/var/vesk-apps/org.example.Paint/bin/paint";

using testing_support::LogCapture;
using testing_support::TempDir;

// A manifest naming `library_path` the way glvnd and the Vulkan loader write them.
std::string icd_json(const std::string& library_path) {
  // For example, icd_json("libvulkan_radeon.so") gives {"file_format_version": "1.0.0", "ICD":
  // {"library_path": "libvulkan_radeon.so"}}. The path goes in verbatim, so a bare file name and
  // an absolute path both appear as they would in a real manifest.
  return R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" + library_path + R"("}})";
}

// A host with the DRM class directory and the three directories of each
// manifest kind under one temporary root.
struct FakeHost {
  // root is declared before paths so that it is constructed first and paths' initializer can read
  // root.path; the whole tree goes away with the FakeHost.
  TempDir root;
  // Each manifest kind has three directories, and the tests address them by index: 0 is the etc
  // one, 1 the usr/share one, 2 the usr/local/share one.
  GpuHostPaths paths{
      .drm_class_dir = root.path / "sys/class/drm",
      .egl_vendor_dirs = {root.path / "etc/glvnd/egl_vendor.d", root.path / "usr/share/glvnd/egl_vendor.d",
                          root.path / "usr/local/share/glvnd/egl_vendor.d"},
      .vulkan_icd_dirs = {root.path / "etc/vulkan/icd.d", root.path / "usr/share/vulkan/icd.d",
                          root.path / "usr/local/share/vulkan/icd.d"},
  };

  // Gives render node `node_name` a driver link whose target is `target`.
  void driver_link(const std::string& node_name, const fs::path& target) const {
    // The device directory must exist before the driver link can be created inside it.
    fs::create_directories(paths.drm_class_dir / node_name / "device");
    // The link is never resolved by the fixture, so its target may be missing or odd; only the
    // link text matters to driver_of_render_node.
    fs::create_symlink(target, paths.drm_class_dir / node_name / "device" / "driver");
  }
  void driver(const std::string& node_name, const std::string& driver) const {
    // Four ".." steps climb from sys/class/drm/<node>/device to sys, mirroring a real sysfs link.
    // In the fixture the target sys/bus/pci/drivers/<driver> is never created, so the link
    // dangles.
    driver_link(node_name, "../../../../bus/pci/drivers/" + driver);
  }
  fs::path egl(std::size_t dir, const std::string& name, const std::string& text) const {
    // root.write expects a path relative to the temporary root, hence fs::relative. The full path
    // it returns is what tests compare against the chosen manifest.
    return root.write(fs::relative(paths.egl_vendor_dirs[dir], root.path) / name, text);
  }
  fs::path vulkan(std::size_t dir, const std::string& name, const std::string& text) const {
    return root.write(fs::relative(paths.vulkan_icd_dirs[dir], root.path) / name, text);
  }
  // The usual Debian set: Mesa EGL and NVIDIA EGL, Intel and Radeon Vulkan.
  void typical_manifests() const {
    // All of these go into directory 1, leaving directories 0 and 2 free for tests that add
    // duplicates.
    egl(1, "50_mesa.json", icd_json("libEGL_mesa.so.0"));
    egl(1, "10_nvidia.json", icd_json("libEGL_nvidia.so.0"));
    vulkan(1, "intel_icd.x86_64.json", icd_json("/usr/lib/x86_64-linux-gnu/libvulkan_intel.so"));
    vulkan(1, "intel_hasvk_icd.x86_64.json", icd_json("/usr/lib/x86_64-linux-gnu/libvulkan_intel_hasvk.so"));
    // Same library base name as the x86_64 Intel manifest but a foreign architecture tag, so it is
    // never a candidate; the nouveau case relies on this when it counts 3 candidates.
    vulkan(1, "intel_icd.i686.json", icd_json("/usr/lib/i386-linux-gnu/libvulkan_intel.so"));
    vulkan(1, "radeon_icd.x86_64.json", icd_json("/usr/lib/x86_64-linux-gnu/libvulkan_radeon.so"));
  }
};

bwrap::SandboxCommand command_with_token() {
  bwrap::SandboxCommand command;
  command.push("--unshare-all");
  command.push(TOKEN);
  return command;
}

// Appears as the "package" field of every WARN and INFO event that pin_render_node logs.
constexpr const char* PAINT = "org.example.Paint";

// ---- driver of a node -------------------------------------------------------------

TEST(DriverOfRenderNode, ReadsTheLastComponentOfTheDriverLink) {
  FakeHost host;
  host.driver("renderD128", "i915");
  host.driver_link("renderD129", "../../../../bus/pci/drivers/amdgpu/");
  // The last component of ".." is not a driver name, so this node must report nothing.
  host.driver_link("renderD130", "..");
  host.driver_link("renderD131", "../drivers/bad\xff");
  host.driver("render\xfe", "i915");
  fs::create_directories(host.paths.drm_class_dir / "renderD132" / "device");
  // A regular file where the link should be; the lookup needs an actual symlink and reports
  // nothing here.
  std::ofstream(host.paths.drm_class_dir / "renderD132" / "device" / "driver") << "i915";  // not a link

  struct Case {
    std::string node;
    std::optional<std::string> driver;
  };
  // Only the last component of the node path seems to matter: a trailing slash, or a bare
  // "renderD128" with no /dev/dri, both still find i915.
  const Case cases[] = {
      {"/dev/dri/renderD128", "i915"},
      {"/dev/dri/renderD128/", "i915"},
      {"renderD128", "i915"},
      {"/dev/dri/renderD129", "amdgpu"},  // trailing slash on the link target
      {"/dev/dri/renderD130", std::nullopt},
      {"/dev/dri/renderD131", std::nullopt},  // driver name not UTF-8
      {"/dev/dri/render\xfe", std::nullopt},  // node name not UTF-8
      {"/dev/dri/renderD132", std::nullopt},
      {"/dev/dri/renderD200", std::nullopt},  // no sysfs entry
      {"/dev/dri/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The DRM class directory is passed explicitly, so the lookup never touches the real /sys.
    EXPECT_EQ(driver_of_render_node(c.node, host.paths.drm_class_dir), c.driver) << c.node;
  }
}

// ---- manifest lookup ----------------------------------------------------------------

TEST(FindLoaderManifest, PicksTheOneManifestNamingTheLibrary) {
  FakeHost host;
  host.typical_manifests();
  const auto& egl = host.paths.egl_vendor_dirs;
  const auto& vk = host.paths.vulkan_icd_dirs;

  struct Case {
    const std::vector<fs::path>* dirs;
    const char* library;
    const char* label;
    fs::path expected;
  };
  const Case cases[] = {
      {&egl, "libEGL_mesa", "EGL vendor", egl[1] / "50_mesa.json"},
      {&egl, "libEGL_nvidia", "EGL vendor", egl[1] / "10_nvidia.json"},
      // The i686 manifest names the same library but is not even a candidate.
      {&vk, "libvulkan_intel", "Vulkan ICD", vk[1] / "intel_icd.x86_64.json"},
      {&vk, "libvulkan_intel_hasvk", "Vulkan ICD", vk[1] / "intel_hasvk_icd.x86_64.json"},
      {&vk, "libvulkan_radeon", "Vulkan ICD", vk[1] / "radeon_icd.x86_64.json"},
  };
  // The Intel case also proves the match is not a plain prefix test. libvulkan_intel_hasvk.so
  // starts with libvulkan_intel, yet only one manifest is returned; otherwise this would be the
  // refuse-to-guess error.
  for (const auto& c : cases) {
    auto found = find_loader_manifest(*c.dirs, c.library, c.label);
    ASSERT_TRUE(found.has_value()) << c.library << ": " << found.error();
    EXPECT_EQ(*found, c.expected);
  }
}

TEST(FindLoaderManifest, RefusesToGuessBetweenSeveralMatches) {
  FakeHost host;
  // One claim is a bare file name in directory 0; the other is an absolute path with a ".so.1"
  // suffix in directory 2. Both still count as claiming libvulkan_radeon.
  const auto first = host.vulkan(0, "radeon_icd.x86_64.json", icd_json("libvulkan_radeon.so"));
  const auto second = host.vulkan(2, "radeon_icd.json", icd_json("/opt/mesa/lib/libvulkan_radeon.so.1"));

  auto found = find_loader_manifest(host.paths.vulkan_icd_dirs, "libvulkan_radeon", "Vulkan ICD");
  ASSERT_FALSE(found.has_value());
  // Both claimants are listed in directory order, and nothing is returned, not even the first.
  EXPECT_EQ(found.error(), "2 Vulkan ICD manifests claim `libvulkan_radeon` (" + first.string() + ", " +
                               second.string() + ") — refusing to guess");
}

// Candidates are files named "<something>.json" with a lowercase extension, a UTF-8 name and no
// foreign architecture tag. A candidate is counted even if it cannot be read or parsed. Here that
// gives four in directory 0 plus dir.json in directory 1, for 5.
TEST(FindLoaderManifest, CountsOnlyCandidatesWhenNothingMatches) {
  FakeHost host;
  const auto& dirs = host.paths.vulkan_icd_dirs;
  host.vulkan(0, "radeon_icd.x86_64.json", icd_json("libvulkan_radeon.so"));  // counted
  host.vulkan(0, "broken.json", "{not json");                                 // counted, unreadable as JSON
  host.vulkan(0, "no_icd.json", R"({"ICD": "libvulkan_intel.so"})");          // counted, wrong shape
  host.vulkan(0, "number.json", R"({"ICD": {"library_path": 7}})");           // counted, wrong shape
  host.vulkan(1, "intel_icd.i686.json", icd_json("libvulkan_intel.so"));      // foreign architecture
  host.vulkan(1, "intel_icd.aarch64.json", icd_json("libvulkan_intel.so"));   // foreign architecture
  host.vulkan(1, "intel_icd.x86_64.JSON", icd_json("libvulkan_intel.so"));    // not "json"
  host.vulkan(1, ".json", icd_json("libvulkan_intel.so"));                    // no extension
  host.vulkan(1, "intel.json.bak", icd_json("libvulkan_intel.so"));           // extension "bak"
  host.vulkan(1, "intel\xff.json", icd_json("libvulkan_intel.so"));           // name not UTF-8
  fs::create_directories(dirs[1] / "dir.json");                               // counted, unreadable
  // dirs[2] does not exist and contributes nothing.

  auto found = find_loader_manifest(dirs, "libvulkan_intel", "Vulkan ICD");
  ASSERT_FALSE(found.has_value());
  // The message lists all three directories, including the one that was never created.
  EXPECT_EQ(found.error(), "no Vulkan ICD manifest for `libvulkan_intel` among 5 candidate(s) in " + dirs[0].string() +
                               ", " + dirs[1].string() + ", " + dirs[2].string());
}

// ---- the pin --------------------------------------------------------------------------

TEST(PinRenderNode, IntelNodeGetsMesaEglAndIntelVulkanExactly) {
  FakeHost host;
  host.typical_manifests();
  host.driver("renderD128", "i915");
  const fs::path egl = host.paths.egl_vendor_dirs[1] / "50_mesa.json";
  const fs::path vk = host.paths.vulkan_icd_dirs[1] / "intel_icd.x86_64.json";
  LogCapture log;
  auto command = command_with_token();

  // The fourth argument points every lookup at the fixture tree instead of the host's real paths.
  auto pin = pin_render_node(command, PAINT, fs::path("/dev/dri/renderD128"), host.paths);

  ASSERT_TRUE(pin.has_value());
  // The outer optional-like result carries errors; the inner value is empty only when no node was
  // given.
  ASSERT_TRUE(pin->has_value());
  EXPECT_EQ((*pin)->render_node, "/dev/dri/renderD128");
  EXPECT_EQ((*pin)->driver, "i915");
  EXPECT_EQ((*pin)->egl_vendor_file, egl);
  EXPECT_EQ((*pin)->vulkan_icd_file, vk);
  // The tmpfs over /dev/dri comes first so that the dev-bind of the one node is the only entry
  // left visible under it. The manifests are bound read-only and the env vars name them. The
  // Vulkan manifest is set through both VK_DRIVER_FILES and VK_ICD_FILENAMES.
  EXPECT_TRUE((*pin)->warnings.empty());
  // clang-format off
  EXPECT_EQ(command.args(), (std::vector<std::string>{
                                "--unshare-all",
                                "--tmpfs", "/dev/dri",
                                "--dev-bind-try", "/dev/dri/renderD128", "/dev/dri/renderD128",
                                "--ro-bind-try", egl.string(), egl.string(),
                                "--ro-bind-try", vk.string(), vk.string(),
                                "--setenv", "__EGL_VENDOR_LIBRARY_FILENAMES", egl.string(),
                                "--setenv", "VK_DRIVER_FILES", vk.string(),
                                "--setenv", "VK_ICD_FILENAMES", vk.string(),
                                TOKEN,
                            }));
  // clang-format on
  EXPECT_EQ(log.lines, (std::vector<std::string>{log::format_event(log::Level::Info, "vesk_launcher::gpu",
                                                                   "pinning the app to the compositor's render node",
                                                                   {{"package", "org.example.Paint"},
                                                                    {"node", "/dev/dri/renderD128"},
                                                                    {"driver", "i915"},
                                                                    {"egl", egl.string()},
                                                                    {"vulkan", vk.string()}})}));
}

// Vendor drivers installed through alternatives leave an absolute link in the
// manifest directory; bwrap cannot mount onto a link inside the read-only tree
// of /usr/share/vulkan, so the bind goes to the file the link resolves to.
TEST(PinRenderNode, ALinkedManifestIsBoundAtTheFileItResolvesTo) {
  // Unlike the other pin tests, there is no typical_manifests here, so the symlinked Intel
  // manifest is the only Vulkan candidate.
  FakeHost host;
  host.driver("renderD128", "i915");
  host.egl(1, "50_mesa.json", icd_json("libEGL_mesa.so.0"));
  const fs::path target =
      host.root.write("etc/alternatives/intel_icd.json", icd_json("/usr/lib/x86_64-linux-gnu/libvulkan_intel.so"));
  fs::create_directories(host.paths.vulkan_icd_dirs[1]);
  const fs::path link = host.paths.vulkan_icd_dirs[1] / "intel_icd.x86_64.json";
  // An absolute link, so it resolves to the same file inside the sandbox once that file is bound
  // at its own path.
  fs::create_symlink(target, link);
  const fs::path egl = host.paths.egl_vendor_dirs[1] / "50_mesa.json";
  LogCapture log;
  auto command = command_with_token();

  auto pin = pin_render_node(command, PAINT, fs::path("/dev/dri/renderD128"), host.paths);

  ASSERT_TRUE(pin.has_value() && pin->has_value());
  // The reported manifest and the env vars keep the link path, while only the bind uses the
  // resolved target.
  EXPECT_EQ((*pin)->vulkan_icd_file, link);
  // clang-format off
  EXPECT_EQ(command.args(), (std::vector<std::string>{
                                "--unshare-all",
                                "--tmpfs", "/dev/dri",
                                "--dev-bind-try", "/dev/dri/renderD128", "/dev/dri/renderD128",
                                "--ro-bind-try", egl.string(), egl.string(),
                                "--ro-bind-try", target.string(), target.string(),
                                "--setenv", "__EGL_VENDOR_LIBRARY_FILENAMES", egl.string(),
                                "--setenv", "VK_DRIVER_FILES", link.string(),
                                "--setenv", "VK_ICD_FILENAMES", link.string(),
                                TOKEN,
                            }));
  // clang-format on
}

// No driver link is created for renderD129, so the driver lookup fails. The node is still isolated
// behind the tmpfs and bound alone, with no manifests and no env vars.
TEST(PinRenderNode, UnknownNodeStillHidesTheOtherNodes) {
  FakeHost host;
  host.typical_manifests();
  LogCapture log;
  auto command = command_with_token();

  auto pin = pin_render_node(command, PAINT, fs::path("/dev/dri/renderD129"), host.paths);

  ASSERT_TRUE(pin.has_value() && pin->has_value());
  const std::string warning = "no kernel driver reported for /dev/dri/renderD129 in " +
                              host.paths.drm_class_dir.string() +
                              "; leaving the EGL/Vulkan loaders at their own defaults";
  EXPECT_EQ((*pin)->warnings, std::vector<std::string>{warning});
  EXPECT_EQ((*pin)->driver, std::nullopt);
  EXPECT_EQ(command.args(), (std::vector<std::string>{"--unshare-all", "--tmpfs", "/dev/dri", "--dev-bind-try",
                                                      "/dev/dri/renderD129", "/dev/dri/renderD129", TOKEN}));
  // The warning is logged first, then the INFO event with placeholder values for the missing
  // driver and manifests.
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{
          log::format_event(log::Level::Warn, "vesk_launcher::gpu", warning, {{"package", "org.example.Paint"}}),
          log::format_event(log::Level::Info, "vesk_launcher::gpu", "pinning the app to the compositor's render node",
                            {{"package", "org.example.Paint"},
                             {"node", "/dev/dri/renderD129"},
                             {"driver", "<unknown>"},
                             {"egl", "<loader default>"},
                             {"vulkan", "<loader default>"}}),
      }));
}

TEST(PinRenderNode, DriverDecidesWhichLoadersAreSetAndWhyNot) {
  struct Case {
    const char* driver;
    bool egl;     // the Mesa EGL manifest is chosen
    bool vulkan;  // a Vulkan manifest is chosen
    std::vector<std::string> warnings;
  };
  // The {vk} and {dup} placeholders stand for temporary paths that are only known once each case's
  // FakeHost exists. nouveau counts 3 candidates: the i686 manifest is excluded, and no nouveau
  // manifest exists.
  const std::vector<Case> cases = {
      {"amdgpu", true, true, {}},
      {"vc4", true, false, {"VK_DRIVER_FILES not set: no known Vulkan driver for `vc4`"}},
      {"mystery",
       false,
       false,
       {"__EGL_VENDOR_LIBRARY_FILENAMES not set: no known EGL vendor for driver `mystery`",
        "VK_DRIVER_FILES not set: no known Vulkan driver for `mystery`"}},
      {"nouveau",
       true,
       false,
       {"VK_DRIVER_FILES not set: no Vulkan ICD manifest for `libvulkan_nouveau` among 3 "
        "candidate(s) in {vk}"}},
      {"radeon",
       true,
       false,
       {"VK_DRIVER_FILES not set: 2 Vulkan ICD manifests claim `libvulkan_radeon` ({dup})"
        " — refusing to guess"}},
  };
  for (const auto& c : cases) {
    // A fresh host per case keeps one case's driver link and extra radeon manifest from leaking
    // into the next.
    FakeHost host;
    host.typical_manifests();
    host.driver("renderD128", c.driver);
    const std::string driver = c.driver;
    fs::path duplicate;
    // "radeon_icd.json" has no architecture tag, so it is a candidate and collides with the x86_64
    // radeon manifest in directory 1.
    if (driver == "radeon") duplicate = host.vulkan(2, "radeon_icd.json", icd_json("libvulkan_radeon.so"));
    const auto& vk = host.paths.vulkan_icd_dirs;
    auto expected_warnings = c.warnings;
    for (auto& w : expected_warnings) {
      // 4 and 5 are the lengths of "{vk}" and "{dup}", so replace swaps out exactly the
      // placeholder.
      if (auto at = w.find("{vk}"); at != std::string::npos)
        w.replace(at, 4, vk[0].string() + ", " + vk[1].string() + ", " + vk[2].string());
      if (auto at = w.find("{dup}"); at != std::string::npos)
        w.replace(at, 5, (vk[1] / "radeon_icd.x86_64.json").string() + ", " + duplicate.string());
    }
    LogCapture log;
    auto command = command_with_token();

    auto pin = pin_render_node(command, PAINT, fs::path("/dev/dri/renderD128"), host.paths);

    ASSERT_TRUE(pin.has_value() && pin->has_value()) << driver;
    EXPECT_EQ((*pin)->driver, driver);
    EXPECT_EQ((*pin)->egl_vendor_file.has_value(), c.egl) << driver;
    if (c.egl) {
      EXPECT_EQ((*pin)->egl_vendor_file, host.paths.egl_vendor_dirs[1] / "50_mesa.json") << driver;
    }
    EXPECT_EQ((*pin)->vulkan_icd_file.has_value(), c.vulkan) << driver;
    EXPECT_EQ((*pin)->warnings, expected_warnings) << driver;
    const auto& args = command.args();
    // Each --setenv contributes its variable name as a separate argument, so counting names counts
    // how often each variable is set.
    const auto count = [&](const std::string& arg) { return std::count(args.begin(), args.end(), arg); };
    EXPECT_EQ(count("__EGL_VENDOR_LIBRARY_FILENAMES"), c.egl ? 1 : 0) << driver;
    EXPECT_EQ(count("VK_DRIVER_FILES"), c.vulkan ? 1 : 0) << driver;
    EXPECT_EQ(count("VK_ICD_FILENAMES"), c.vulkan ? 1 : 0) << driver;
    // The tmpfs is added once whether or not any loader was pinned.
    EXPECT_EQ(count("--tmpfs"), 1) << driver;
    EXPECT_EQ(args.back(), TOKEN);
    // One WARN per warning, then the INFO event.
    ASSERT_EQ(log.lines.size(), expected_warnings.size() + 1) << driver;
    for (std::size_t i = 0; i < expected_warnings.size(); ++i) {
      EXPECT_EQ(log.lines[i], log::format_event(log::Level::Warn, "vesk_launcher::gpu", expected_warnings[i],
                                                {{"package", "org.example.Paint"}}));
    }
  }
}

// With no node, no host paths are passed and none are needed, since nothing is looked up. The
// result is a success holding nothing, and the command and log stay untouched.
TEST(PinRenderNode, WithoutANodeItNeitherAddsNorLooks) {
  bwrap::SandboxCommand empty;
  LogCapture log;
  auto pin = pin_render_node(empty, PAINT, std::nullopt);
  ASSERT_TRUE(pin.has_value());
  EXPECT_FALSE(pin->has_value());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(log.lines.empty());
}

// An empty command has no entrypoint token to insert before, so the call fails and leaves the
// command empty.
TEST(PinRenderNode, EmptyCommandLosesTheToken) {
  FakeHost host;
  LogCapture log;
  bwrap::SandboxCommand empty;
  auto pin = pin_render_node(empty, PAINT, fs::path("/dev/dri/renderD128"), host.paths);
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error().kind(), LaunchError::Kind::LostEntrypointToken);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
