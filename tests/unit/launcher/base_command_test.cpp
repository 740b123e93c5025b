/*
 * Checks build_base_command, which turns a manifest, a launch request, workspace capabilities and
 * an environment into a bubblewrap argument list whose last argument is the entrypoint path. It
 * also checks the splice steps that insert further arguments just before that token. Fixture owns
 * the objects that BaseInputs points into. system_binds and find_run let each test match the fixed
 * bind block, or any contiguous run of arguments, without spelling out whole lists.
 */
#include "launcher/sandbox/base_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../env_fixture.hpp"
#include "../temp_dir.hpp"

using namespace vesk;
using namespace vesk::sandbox;
using Args = std::vector<std::string>;

namespace {

using testing_support::env_of;

// BaseInputs keeps raw pointers to manifest, request and caps, so a copy of a Fixture would still
// point into the original.
struct Fixture {
  package::Manifest manifest;
  LaunchRequest request;
  permissions::WorkspaceCapabilities caps;
  BaseInputs in;

  Fixture() {
    manifest.id = "org.x.App";
    manifest.entrypoint.bin = "bin/app";
    in.manifest = &manifest;
    in.payload_root = "/pkg";
    in.request = &request;
    in.caps = &caps;
    in.env = env_of({});
  }
  // On failure the error is reported and an empty BaseCommand is returned, so later expectations
  // fail instead of dereferencing an empty result.
  BaseCommand build() {
    auto b = build_base_command(in);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? std::move(*b) : BaseCommand{};
  }
};

// The system binds of every sandbox, in order: the read-only system paths,
// the resolver files when the app shares the host network, the GPU nodes.
Args system_binds(bool host_network) {
  Args out = {
      "--ro-bind-try",
      "/usr/lib",
      "/usr/lib",
      "--ro-bind-try",
      "/usr/lib64",
      "/usr/lib64",
      "--ro-bind-try",
      "/lib",
      "/lib",
      "--ro-bind-try",
      "/lib64",
      "/lib64",
      "--ro-bind-try",
      "/usr/lib/locale",
      "/usr/lib/locale",
      "--ro-bind-try",
      "/etc/ld.so.cache",
      "/etc/ld.so.cache",
      "--ro-bind-try",
      "/etc/ld.so.conf",
      "/etc/ld.so.conf",
      "--ro-bind-try",
      "/etc/ld.so.conf.d",
      "/etc/ld.so.conf.d",
      "--ro-bind-try",
      "/usr/share/fonts",
      "/usr/share/fonts",
      "--ro-bind-try",
      "/usr/share/fontconfig",
      "/usr/share/fontconfig",
      "--ro-bind-try",
      "/etc/fonts",
      "/etc/fonts",
      "--ro-bind-try",
      "/usr/share/X11/xkb",
      "/usr/share/X11/xkb",
      "--ro-bind-try",
      "/usr/share/X11/locale",
      "/usr/share/X11/locale",
      "--ro-bind-try",
      "/usr/share/vulkan",
      "/usr/share/vulkan",
      "--ro-bind-try",
      "/usr/share/glvnd",
      "/usr/share/glvnd",
      "--ro-bind-try",
      "/usr/share/drirc.d",
      "/usr/share/drirc.d",
      "--ro-bind-try",
      "/usr/share/libdrm",
      "/usr/share/libdrm",
      "--ro-bind-try",
      "/usr/share/nvidia",
      "/usr/share/nvidia",
      "--ro-bind-try",
      "/etc/vulkan",
      "/etc/vulkan",
      "--ro-bind-try",
      "/sys",
      "/sys",
      "--ro-bind-try",
      "/etc/machine-id",
      "/etc/machine-id",
      "--ro-bind-try",
      "/etc/os-release",
      "/etc/os-release",
      "--ro-bind-try",
      "/usr/share/zoneinfo",
      "/usr/share/zoneinfo",
      "--ro-bind-try",
      "/etc/localtime",
      "/etc/localtime",
      "--ro-bind-try",
      "/etc/pki",
      "/etc/pki",
      "--ro-bind-try",
      "/etc/ssl",
      "/etc/ssl",
      "--ro-bind-try",
      "/etc/crypto-policies",
      "/etc/crypto-policies",
  };
  // The resolver files sit between the read-only system paths and the GPU nodes, and only when the
  // host network is shared.
  if (host_network) {
    out.insert(out.end(),
               {"--ro-bind-try", "/etc/resolv.conf", "/etc/resolv.conf", "--ro-bind-try", "/etc/hosts", "/etc/hosts"});
  }
  const Args gpu_nodes = {
      "--dev-bind-try",
      "/dev/dri",
      "/dev/dri",
      "--dev-bind-try",
      "/dev/nvidia0",
      "/dev/nvidia0",
      "--dev-bind-try",
      "/dev/nvidiactl",
      "/dev/nvidiactl",
      "--dev-bind-try",
      "/dev/nvidia-modeset",
      "/dev/nvidia-modeset",
      "--dev-bind-try",
      "/dev/nvidia-uvm",
      "/dev/nvidia-uvm",
      "--dev-bind-try",
      "/dev/nvidia-uvm-tools",
      "/dev/nvidia-uvm-tools",
      "--dev-bind-try",
      "/dev/nvidia-caps",
      "/dev/nvidia-caps",
  };
  out.insert(out.end(), gpu_nodes.begin(), gpu_nodes.end());
  return out;
}

// Index of the first occurrence of `needle` as a contiguous run in `hay`, or -1.
long find_run(const Args& hay, const Args& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : it - hay.begin();
}

}  // namespace

// The sandbox starts from a cleared environment with a fixed PATH and passes LANG through. HOME is
// not passed through, and neither is an empty LANGUAGE.
TEST(BaseCommand, PlainGuiLaunchHasExactShape) {
  Fixture f;
  f.in.env = env_of({{"LANG", "C.UTF-8"}, {"HOME", "/home/u"}, {"LANGUAGE", ""}});
  BaseCommand b = f.build();
  Args expected = {"--clearenv",
                   "--setenv",
                   "PATH",
                   "/usr/local/bin:/usr/bin:/bin",
                   "--setenv",
                   "LANG",
                   "C.UTF-8",
                   "--unshare-all",
                   "--die-with-parent",
                   "--cap-drop",
                   "ALL",
                   "--ro-bind",
                   "/pkg",
                   "/var/vesk-apps/org.x.App",
                   "--setenv",
                   "VESK_PACKAGE_ID",
                   "org.x.App",
                   "--tmpfs",
                   "/tmp",
                   "--proc",
                   "/proc",
                   "--ro-bind",
                   "/proc/sys",
                   "/proc/sys",
                   "--dev",
                   "/dev"};
  Args binds = system_binds(false);
  expected.insert(expected.end(), binds.begin(), binds.end());
  // The entrypoint is always the last argument, here bin/app resolved under the payload mount.
  expected.push_back("/var/vesk-apps/org.x.App/bin/app");
  EXPECT_EQ(b.command.args(), expected);
  // A GUI launch with nothing to open sets no CLI command variable and passes no app arguments.
  EXPECT_FALSE(b.cli_command_env.has_value());
  EXPECT_TRUE(b.app_args.empty());
}

// Plan 0 is the default, 1 shares the host network, and 2 gates it by host name. Only plan 1 adds
// --share-net, once and right after --unshare-all, together with the resolver binds.
TEST(BaseCommand, NetworkPlans) {
  for (int plan = 0; plan < 3; ++plan) {
    Fixture f;
    if (plan == 1) f.in.net = netgate::HostNetwork{};
    if (plan == 2) f.in.net = netgate::Gated{{"example.org"}};
    const Args a = f.build().command.args();
    const long unshare = std::find(a.begin(), a.end(), "--unshare-all") - a.begin();
    EXPECT_EQ(a[unshare + 1] == "--share-net", plan == 1);
    EXPECT_EQ(std::count(a.begin(), a.end(), "--share-net"), plan == 1 ? 1 : 0);
    EXPECT_GE(find_run(a, system_binds(plan == 1)), 0) << plan;
  }
}

// The name is trimmed. The icon path loses its leading slashes and is placed under the payload
// mount. The hardening library is bound read-only, preloaded, and followed by the shadow stack
// tunable. Capability binds, the bus proxy, participation and service descriptors appear in that
// order just before the entrypoint.
TEST(BaseCommand, NameIconHardeningParticipationBrokerServices) {
  Fixture f;
  f.manifest.name = "  My App ";
  f.manifest.icon = "//share/icon.png";
  f.in.hardening.library = "/usr/lib/scudo.so";
  f.in.hardening.shadow_stack = true;
  f.caps.participation = permissions::Participation::ReadOnly;
  f.in.broker = true;
  // Each service name is upper-cased, hyphen kept, into VESK_SVC_<NAME>_FD, with its descriptor
  // number as the value.
  f.in.services = {{"media-keys", 20}, {"collab", 21}};
  f.in.proxy = ProxySockets{"/run/user/1/vesk/dbus-proxy/9.sock", "/run/vesk/bus"};
  f.caps.ro = {"/srv/docs"};
  // A path under /dev gets --dev-bind-try; any other read-write path gets --bind-try.
  f.caps.rw = {"/dev/video0", "/run/user/1/pipewire-0"};
  const Args a = f.build().command.args();
  EXPECT_GE(find_run(a, {"--setenv", "VESK_APP_NAME", "My App"}), 0);
  EXPECT_GE(find_run(a, {"--setenv", "VESK_APP_ICON", "/var/vesk-apps/org.x.App/share/icon.png"}), 0);
  EXPECT_GE(find_run(a, {"--ro-bind", "/usr/lib/scudo.so", "/usr/lib/scudo.so", "--setenv", "LD_PRELOAD",
                         "/usr/lib/scudo.so", "--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"}),
            0);
  EXPECT_GE(find_run(a, {"--ro-bind-try",
                         "/srv/docs",
                         "/srv/docs",
                         "--dev-bind-try",
                         "/dev/video0",
                         "/dev/video0",
                         "--bind-try",
                         "/run/user/1/pipewire-0",
                         "/run/user/1/pipewire-0",
                         "--ro-bind",
                         "/run/user/1/vesk/dbus-proxy/9.sock",
                         "/run/vesk/bus",
                         "--setenv",
                         "DBUS_SESSION_BUS_ADDRESS",
                         "unix:path=/run/vesk/bus",
                         "--setenv",
                         "VESK_PARTICIPATION",
                         "read-only",
                         "--setenv",
                         "VESK_SVC_MEDIA-KEYS_FD",
                         "20",
                         "--setenv",
                         "VESK_SVC_COLLAB_FD",
                         "21",
                         "/var/vesk-apps/org.x.App/bin/app"}),
            0);
  // The broker is on, but a read-only participant gets no broker descriptor.
  EXPECT_EQ(std::count(a.begin(), a.end(), "VESK_IDENTITY_BROKER_FD"), 0);

  f.caps.participation = permissions::Participation::Author;
  const Args author = f.build().command.args();
  // An author does get one, on descriptor 15, right after the participation variable.
  EXPECT_GE(find_run(author, {"--setenv", "VESK_PARTICIPATION", "author", "--setenv", "VESK_IDENTITY_BROKER_FD", "15"}),
            0);

  f.manifest.name = "   ";
  f.manifest.icon = " ";
  // A blank name or icon is left out rather than set to an empty value.
  const Args blank = f.build().command.args();
  EXPECT_EQ(std::count(blank.begin(), blank.end(), "VESK_APP_NAME"), 0);
  EXPECT_EQ(std::count(blank.begin(), blank.end(), "VESK_APP_ICON"), 0);
}

// The separate GUI and CLI binaries are used only when the type is Both and the matching mode is
// chosen; otherwise bin is used, as for service mode here. A relative path goes under the payload
// mount, an absolute one is kept as is, and an empty bin yields the mount directory with a
// trailing slash.
TEST(BaseCommand, EntrypointTokenAndAppArgs) {
  struct Case {
    package::EntrypointType type;
    std::string bin;
    std::optional<std::string> gui, cli;
    LaunchMode mode;
    std::string token;
  } cases[] = {
      {package::EntrypointType::Gui, "bin/app", {}, {}, GuiMode{}, "/var/vesk-apps/org.x.App/bin/app"},
      {package::EntrypointType::Both, "bin/app", "bin/gui", "bin/cli", GuiMode{}, "/var/vesk-apps/org.x.App/bin/gui"},
      {package::EntrypointType::Both, "bin/app", "bin/gui", "bin/cli", CliCommandMode{"c", {}},
       "/var/vesk-apps/org.x.App/bin/cli"},
      {package::EntrypointType::Both, "bin/app", "bin/gui", {}, ServiceMode{}, "/var/vesk-apps/org.x.App/bin/app"},
      {package::EntrypointType::Cli, "bin/app", "bin/gui", "bin/cli", CliCommandMode{"c", {}},
       "/var/vesk-apps/org.x.App/bin/app"},
      {package::EntrypointType::Gui, "", {}, {}, GuiMode{}, "/var/vesk-apps/org.x.App/"},
      {package::EntrypointType::Gui, "/opt/abs", {}, {}, GuiMode{}, "/opt/abs"},
  };
  for (const auto& c : cases) {
    package::Manifest m;
    m.id = "org.x.App";
    m.entrypoint.type = c.type;
    m.entrypoint.bin = c.bin;
    m.entrypoint.gui_bin = c.gui;
    m.entrypoint.cli_bin = c.cli;
    EXPECT_EQ(entrypoint_token(m, c.mode), c.token);
  }

  // The single app argument is the file to open, or the URI when both are set. CLI mode passes its
  // own arguments and puts its command name in cli_command_env. Service mode passes its arguments
  // unchanged.
  Fixture f;
  f.request.open = "/home/u/doc.txt";
  EXPECT_EQ(f.build().app_args, Args{"/home/u/doc.txt"});
  f.request.open_uri = "mailto:x";
  EXPECT_EQ(f.build().app_args, Args{"mailto:x"});
  f.request.mode = CliCommandMode{"hello", {"-v", "x"}};
  BaseCommand cli = f.build();
  EXPECT_EQ(cli.app_args, (Args{"-v", "x"}));
  ASSERT_TRUE(cli.cli_command_env.has_value());
  EXPECT_EQ(cli.cli_command_env->second, "hello");
  f.request.mode = ServiceMode{{"--trusted"}};
  EXPECT_EQ(f.build().app_args, Args{"--trusted"});
}

// The runtime bundle's tmpfs and bind at /usr/lib/vesk-runtime must follow the /usr/lib bind, or
// that later bind would cover them. Only the dynamic loader and libc get loader binds.
TEST(BaseCommand, RuntimeBundleMountComesAfterSystemBinds) {
  namespace fs = std::filesystem;
  const testing_support::TempDir scratch("vesk-base-command");
  const fs::path root = scratch.path / "bundle";
  fs::create_directories(root / "lib/lib64");
  fs::create_directories(root / "lib/lib/x86_64-linux-gnu");
  std::ofstream(root / "lib/lib64/ld-linux-x86-64.so.2") << "loader";
  std::ofstream(root / "lib/lib/x86_64-linux-gnu/libc.so.6") << "libc";
  // A library that is neither the loader nor libc, so the size check below shows it gets no loader
  // bind.
  std::ofstream(root / "lib/lib64/libunlisted.so") << "x";

  Fixture f;
  f.in.bundle = BundleMount{root, "2"};
  f.in.runtime_mount_root = root;  // any existing directory stands for the host mount root
  BaseCommand b = f.build();
  const Args a = b.command.args();
  const long binds = find_run(a, system_binds(false));
  const long tmpfs =
      find_run(a, {"--tmpfs", "/usr/lib/vesk-runtime", "--ro-bind", root.string(), "/usr/lib/vesk-runtime/2",
                   "--setenv", "LD_LIBRARY_PATH", "/usr/lib/vesk-runtime/2/lib"});
  ASSERT_GE(binds, 0);
  ASSERT_GE(tmpfs, 0);
  EXPECT_GT(tmpfs, binds);
  // Every loader target exists in the host tree and is not a link there.
  ASSERT_EQ(b.loader_binds.size(), 2u);
  for (const auto& lb : b.loader_binds) {
    EXPECT_FALSE(fs::is_symlink(lb.target)) << lb.target;
    EXPECT_TRUE(fs::exists(lb.target)) << lb.target;
  }
  EXPECT_EQ(b.loader_binds[0].source, root / "lib/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(b.loader_binds[1].source, root / "lib/lib/x86_64-linux-gnu/libc.so.6");

  // A runtime mount root that does not exist on the host fails the build.
  f.in.runtime_mount_root = root / "missing";
  auto missing = build_base_command(f.in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("does not exist on this host"), std::string::npos);

  f.in.runtime_mount_root = root;
  // The bundle's version must be a single relative component: each of these forms is refused.
  for (const char* bad : {"..", "../x", "", "/abs", "a/../b"}) {
    f.in.bundle = BundleMount{root, bad};
    EXPECT_FALSE(build_base_command(f.in).has_value()) << bad;
  }
}

// Splicing into an empty command fails with LostEntrypointToken and leaves the command empty.
// Otherwise the added arguments go in just before the last one.
TEST(SandboxCommand, SpliceKeepsTokenLastAndRefusesEmpty) {
  bwrap::SandboxCommand c;
  auto empty = c.splice([](bwrap::SandboxCommand& cmd) { cmd.push("--x"); });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), LaunchError::Kind::LostEntrypointToken);
  EXPECT_TRUE(c.empty());

  c.push("--a");
  c.push("/token");
  ASSERT_TRUE(c.splice([](bwrap::SandboxCommand& cmd) { cmd.push_setenv("K", "V"); }).has_value());
  EXPECT_EQ(c.args(), (Args{"--a", "--setenv", "K", "V", "/token"}));

  // A step with nothing to add leaves an empty command alone and succeeds.
  bwrap::SandboxCommand none;
  EXPECT_TRUE(splice_workspace_id(none, std::nullopt).has_value());
  // An empty workspace id is refused even when the command is empty.
  EXPECT_FALSE(splice_workspace_id(none, std::string("")).has_value());
  // push_bind appends after the token, at indexes 5 and 6, and replaces the invalid byte in the
  // source with the replacement character.
  c.push_bind("--ro-bind", std::string("/caf\xe9"), "/x");
  EXPECT_EQ(c.args()[5], "--ro-bind");
  EXPECT_EQ(c.args()[6], "/caf\xef\xbf\xbd");
}

// With Landlock off and no gate, restriction or keep-fds, splice_executor adds nothing at all.
TEST(ExecutorSplice, ShapeAndSkip) {
  bwrap::SandboxCommand c;
  c.push("--a");
  c.push("/app");
  ExecutorSplice in;
  in.executor_image = "/opt/libexec/vesk/vesk-sandbox-exec";
  in.enforce_landlock = false;
  ASSERT_TRUE(splice_executor(c, in).has_value());
  EXPECT_EQ(c.args(), (Args{"--a", "/app"}));

  // Once there is something to enforce, the executor image is bound at /vesk-launcher and wraps
  // the app. Its options come first, the gate socket and its fixed port follow, each plan entry
  // adds --ro or --rw, and "--" separates all of this from the app.
  in.gated = true;
  in.keep_fds = {15, 17};
  in.plan = {{false, "/usr/lib"}, {true, "/tmp"}};
  ASSERT_TRUE(splice_executor(c, in).has_value());
  EXPECT_EQ(c.args(), (Args{"--a",
                            "--ro-bind",
                            "/opt/libexec/vesk/vesk-sandbox-exec",
                            "/vesk-launcher",
                            "/vesk-launcher",
                            "__sandbox-exec",
                            "--no-landlock",
                            "--keep-fd",
                            "15",
                            "--keep-fd",
                            "17",
                            "--net-gate",
                            "/run/vesk/net/gate.sock",
                            "--net-gate-port",
                            "9050",
                            "--ro",
                            "/usr/lib",
                            "--rw",
                            "/tmp",
                            "--",
                            "/app"}));

  // Network restriction alone is enough to bring in the executor. With Landlock left at its
  // default, no --no-landlock flag appears.
  bwrap::SandboxCommand d;
  d.push("/app");
  ExecutorSplice restricted;
  restricted.executor_image = "/e";
  restricted.net_restricted = true;
  ASSERT_TRUE(splice_executor(d, restricted).has_value());
  EXPECT_EQ(d.args(), (Args{"--ro-bind", "/e", "/vesk-launcher", "/vesk-launcher", "__sandbox-exec", "--net-restricted",
                            "--", "/app"}));
}
