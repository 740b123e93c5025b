#include "launcher/permissions/grants.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/sandbox/profile.hpp"

using namespace vesk;
using namespace vesk::permissions;
using Args = std::vector<std::string>;

TEST(Grants, PathAtOrBelow) {
  struct Case {
    const char* path;
    const char* base;
    bool below;
  } cases[] = {{"/dev/snd", "/dev", true},      {"/devices", "/dev", false}, {"/dev", "/dev", true},
               {"/home/u", "/home", true},      {"/home", "/home/u", false}, {"/home/u/", "/home/u", true},
               {"/w//a", "/w", true},           {"/w/a", "/w/", true},       {"/home/us", "/home/u", false}};
  for (const auto& c : cases) EXPECT_EQ(path_at_or_below(c.path, c.base), c.below) << c.path << " " << c.base;
}

TEST(Grants, BindsAndNotices) {
  WorkspaceCapabilities caps;
  caps.ro = {"/dev/snd", "/home"};
  caps.rw = {"/dev/video0", "/run/user/1000/pipewire-0", "/w"};
  sandbox::SandboxCommand c;
  add_granted_binds(c, caps);
  EXPECT_EQ(c.args(), (Args{"--ro-bind-try", "/dev/snd", "/dev/snd", "--ro-bind-try", "/home", "/home",
                            "--dev-bind-try", "/dev/video0", "/dev/video0", "--bind-try", "/run/user/1000/pipewire-0",
                            "/run/user/1000/pipewire-0", "--bind-try", "/w", "/w"}));

  sandbox::SandboxCommand n;
  EXPECT_EQ(announce_user_home(n, caps, std::string("/home/u")), std::optional<std::string>("/home/u"));
  EXPECT_EQ(announce_workspace_roots(n, caps, std::string(" /w/a ::/w/b:/elsewhere")),
            std::optional<std::string>("/w/a:/w/b"));
  EXPECT_EQ(n.args(), (Args{"--setenv", "VESK_USER_HOME", "/home/u", "--setenv", "VESK_WORKSPACE_ROOTS", "/w/a:/w/b"}));

  WorkspaceCapabilities pictures;
  pictures.ro = {"/home/u/Pictures"};
  sandbox::SandboxCommand none;
  EXPECT_FALSE(announce_user_home(none, pictures, std::string("/home/u")).has_value());
  EXPECT_FALSE(announce_user_home(none, caps, std::string("")).has_value());
  EXPECT_FALSE(announce_workspace_roots(none, pictures, std::string("/w/a")).has_value());
  EXPECT_FALSE(announce_workspace_roots(none, caps, std::string("/w/\xff")).has_value());
  EXPECT_TRUE(none.empty());
}

TEST(Grants, ExecutorPlanRows) {
  WorkspaceCapabilities caps;
  caps.ro = {"/docs"};
  caps.rw = {"/work"};
  PlanInputs in;
  in.package_id = "org.x.App";
  in.bundle_mount = "/usr/lib/vesk-runtime/2";
  in.bundle_loader_paths = {"/lib/x86_64-linux-gnu/libc.so.6"};
  in.minimal_host_libs = {"/etc/ld.so.cache"};
  in.host_network = true;
  in.caps = &caps;
  in.proxy_socket = "/run/vesk/bus";
  in.wayland_socket = "/run/user/1/wayland-0";
  in.gpu_loader_files = {"/usr/share/glvnd/egl_vendor.d/50_mesa.json"};
  in.render_node = "/dev/dri/renderD128";
  in.gated = true;
  auto plan = executor_plan(in);
  std::vector<PlanEntry> expected = {{false, "/var/vesk-apps/org.x.App"},
                                     {false, "/usr/lib/vesk-runtime/2"},
                                     {false, "/lib/x86_64-linux-gnu/libc.so.6"},
                                     {false, "/etc/ld.so.cache"}};
  for (auto p : sandbox::SYSTEM_READ_PROFILE) expected.push_back({false, std::string(p)});
  expected.push_back({false, "/etc/resolv.conf"});
  expected.push_back({false, "/etc/hosts"});
  expected.push_back({false, "/docs"});
  expected.push_back({true, "/work"});
  expected.push_back({false, "/run/vesk/bus"});
  expected.push_back({true, "/run/user/1/wayland-0"});
  expected.push_back({false, "/usr/share/glvnd/egl_vendor.d/50_mesa.json"});
  expected.push_back({true, "/dev/dri/renderD128"});
  expected.push_back({true, "/run/vesk/app"});
  for (auto p : sandbox::GPU_DEVICE_NODES) expected.push_back({true, std::string(p)});
  expected.push_back({true, "/tmp"});
  expected.push_back({true, "/dev"});
  expected.push_back({true, "/run/vesk/net/gate.sock"});
  EXPECT_EQ(plan, expected);

  PlanInputs bare;
  bare.package_id = "org.x.App";
  auto minimal = executor_plan(bare);
  EXPECT_EQ(minimal.size(), 1 + sandbox::SYSTEM_READ_PROFILE.size() + 1 + sandbox::GPU_DEVICE_NODES.size() + 2);
  EXPECT_TRUE(std::none_of(minimal.begin(), minimal.end(), [](const PlanEntry& e) { return e.path == "/proc"; }));
}

TEST(Grants, SummaryAndNetPlan) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log_landlock_summary(true, false, true);
  log_landlock_summary(false, true, false);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO vesk_launcher::landlock: landlock plan derived rules=30 net_restricted=false enforce=true",
                       "INFO vesk_launcher::landlock: landlock plan derived rules=28 net_restricted=true enforce=false"}));

  lines.clear();
  using netgate::derive_net_plan;
  EXPECT_TRUE(netgate::is_no_network(derive_net_plan("off", {}, {}, {})));
  EXPECT_TRUE(netgate::is_no_network(derive_net_plan("dns-only", {"x"}, {}, {})));
  EXPECT_TRUE(netgate::is_host_network(derive_net_plan("full", {}, {}, {})));
  EXPECT_TRUE(netgate::is_host_network(derive_net_plan("allowlist", {"a.org", "*"}, {}, {})));
  EXPECT_TRUE(netgate::is_no_network(derive_net_plan("allowlist", {}, {}, {})));
  auto gated = derive_net_plan("off", {}, {"b.org", "a.org", "b.org"}, {});
  ASSERT_TRUE(netgate::is_gated(gated));
  EXPECT_EQ(std::get<netgate::Gated>(gated).hosts, (Args{"b.org", "a.org"}));
  auto kept = derive_net_plan("allowlist", {"api.example.org", "other.org"}, {".example.org"}, {});
  ASSERT_TRUE(netgate::is_gated(kept));
  EXPECT_EQ(std::get<netgate::Gated>(kept).hosts, Args{"api.example.org"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("host=other.org"), std::string::npos);
  lines.clear();
  EXPECT_TRUE(netgate::is_host_network(derive_net_plan("off", {}, {"a.org"}, std::string("off"))));
  EXPECT_TRUE(netgate::is_gated(derive_net_plan("off", {}, {"a.org"}, std::string("OFF"))));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN launcher::sandbox: VESK_LAUNCHER_NET_GATE=off", 0), 0u);
  log::set_sink({});
}
