/*
 * Checks the Landlock rule list that executor_plan derives from PlanInputs, and the log line that
 * sums a plan up. Each expected PlanEntry pairs a flag with a path: the flag is true on rows that
 * grant writing, such as the workspace's rw path, and false on read-only rows. The whole vector is
 * compared with ==, so both the rows and their order are pinned. One call sets every optional
 * input and a second sets only the package id, which shows which rows come from inputs and which
 * are always present.
 */
#include "launcher/sandbox/landlock_plan.hpp"

#include <gtest/gtest.h>

#include "../log_capture.hpp"

using namespace vesk;
using namespace vesk::sandbox;

TEST(LandlockPlan, ExecutorPlanRows) {
  permissions::WorkspaceCapabilities caps;
  caps.ro = {"/docs"};
  caps.rw = {"/work"};
  PlanInputs in;
  in.package_id = "org.x.App";
  in.bundle_mount = "/usr/lib/vesk-runtime/2";
  in.bundle_loader_paths = {"/lib/x86_64-linux-gnu/libc.so.6"};
  in.minimal_host_libs = {"/etc/ld.so.cache"};
  in.host_network = true;
  // caps is held by pointer, so it must outlive the executor_plan call; here both live in this
  // test's scope.
  in.caps = &caps;
  in.proxy_socket = "/run/vesk/bus";
  in.wayland_socket = "/run/user/1/wayland-0";
  in.gpu_loader_files = {"/usr/share/glvnd/egl_vendor.d/50_mesa.json"};
  in.render_node = "/dev/dri/renderD128";
  in.gated = true;
  auto plan = executor_plan(in);
  // After the app's own directory, the optional read rows (bundle, loader paths, host libs) come
  // before the fixed system rows. "/etc/ld.so.cache" then appears twice, once from
  // minimal_host_libs and once among the fixed rows, because the plan keeps both. The network
  // files, workspace, sockets, GPU file and render node follow the fixed read rows. The gate
  // socket is the last row.
  const std::vector<PlanEntry> expected = {
      {false, "/var/vesk-apps/org.x.App"},
      {false, "/usr/lib/vesk-runtime/2"},
      {false, "/lib/x86_64-linux-gnu/libc.so.6"},
      {false, "/etc/ld.so.cache"},
      {false, "/usr/lib"},
      {false, "/usr/lib64"},
      {false, "/lib"},
      {false, "/lib64"},
      {false, "/usr/lib/locale"},
      {false, "/etc/ld.so.cache"},
      {false, "/etc/ld.so.conf"},
      {false, "/etc/ld.so.conf.d"},
      {false, "/usr/share/fonts"},
      {false, "/usr/share/fontconfig"},
      {false, "/etc/fonts"},
      {false, "/usr/share/X11/xkb"},
      {false, "/usr/share/X11/locale"},
      {false, "/usr/share/vulkan"},
      {false, "/usr/share/glvnd"},
      {false, "/usr/share/drirc.d"},
      {false, "/usr/share/libdrm"},
      {false, "/usr/share/nvidia"},
      {false, "/etc/vulkan"},
      {false, "/sys"},
      {false, "/etc/machine-id"},
      {false, "/etc/os-release"},
      {false, "/usr/share/zoneinfo"},
      {false, "/etc/localtime"},
      {false, "/etc/pki"},
      {false, "/etc/ssl"},
      {false, "/etc/crypto-policies"},
      {false, "/etc/resolv.conf"},
      {false, "/etc/hosts"},
      {false, "/docs"},
      {true, "/work"},
      {false, "/run/vesk/bus"},
      {true, "/run/user/1/wayland-0"},
      {false, "/usr/share/glvnd/egl_vendor.d/50_mesa.json"},
      {true, "/dev/dri/renderD128"},
      {true, "/run/vesk/app"},
      {true, "/dev/dri"},
      {true, "/dev/nvidia0"},
      {true, "/dev/nvidiactl"},
      {true, "/dev/nvidia-modeset"},
      {true, "/dev/nvidia-uvm"},
      {true, "/dev/nvidia-uvm-tools"},
      {true, "/dev/nvidia-caps"},
      {true, "/tmp"},
      {true, "/dev"},
      {true, "/run/vesk/net/gate.sock"},
  };
  EXPECT_EQ(plan, expected);

  // With only package_id set, every row that depends on an optional input drops out. That includes
  // resolv.conf and hosts, the workspace, the sockets, the GPU rows and the gate socket. The fixed
  // rows keep their order.
  PlanInputs bare;
  bare.package_id = "org.x.App";
  const std::vector<PlanEntry> bare_expected = {
      {false, "/var/vesk-apps/org.x.App"},
      {false, "/usr/lib"},
      {false, "/usr/lib64"},
      {false, "/lib"},
      {false, "/lib64"},
      {false, "/usr/lib/locale"},
      {false, "/etc/ld.so.cache"},
      {false, "/etc/ld.so.conf"},
      {false, "/etc/ld.so.conf.d"},
      {false, "/usr/share/fonts"},
      {false, "/usr/share/fontconfig"},
      {false, "/etc/fonts"},
      {false, "/usr/share/X11/xkb"},
      {false, "/usr/share/X11/locale"},
      {false, "/usr/share/vulkan"},
      {false, "/usr/share/glvnd"},
      {false, "/usr/share/drirc.d"},
      {false, "/usr/share/libdrm"},
      {false, "/usr/share/nvidia"},
      {false, "/etc/vulkan"},
      {false, "/sys"},
      {false, "/etc/machine-id"},
      {false, "/etc/os-release"},
      {false, "/usr/share/zoneinfo"},
      {false, "/etc/localtime"},
      {false, "/etc/pki"},
      {false, "/etc/ssl"},
      {false, "/etc/crypto-policies"},
      {true, "/run/vesk/app"},
      {true, "/dev/dri"},
      {true, "/dev/nvidia0"},
      {true, "/dev/nvidiactl"},
      {true, "/dev/nvidia-modeset"},
      {true, "/dev/nvidia-uvm"},
      {true, "/dev/nvidia-uvm-tools"},
      {true, "/dev/nvidia-caps"},
      {true, "/tmp"},
      {true, "/dev"},
  };
  EXPECT_EQ(executor_plan(bare), bare_expected);
}

TEST(LandlockPlan, Summary) {
  testing_support::LogCapture log;
  // The first flag raises the logged rule count from 28 to 30; the second is logged as
  // net_restricted and the third as enforce, under the target vesk_launcher::landlock.
  log_landlock_summary(true, false, true);
  log_landlock_summary(false, true, false);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "INFO vesk_launcher::landlock: landlock plan derived rules=30 net_restricted=false enforce=true",
                "INFO vesk_launcher::landlock: landlock plan derived rules=28 net_restricted=true enforce=false"}));
}
