// The dry run: its text listing (aligned labels, "none" for empty lists, the
// bwrap argv last, one argument a line), its JSON (same values, keys in
// display order), and the plan of a launch: the per-app directory computed
// but not made, declared services listed without being connected, and the
// refusals of the service step given with the launch's own words and kind.
#include "launcher/run/dry_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/log.hpp"
#include "launcher/services/service_sockets.hpp"

namespace vesk::run {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;

// Fills every field except the rw grants and devices, whose empty lists must print as "none". The
// second service is absent with no child fd. One bwrap argument contains a newline.
DryRunReport sample() {
  DryRunReport d;
  d.app_id = "org.test.App";
  d.seccomp_profile = "vesk-default";
  d.seccomp_rules = {"rule one", "rule two"};
  d.runtime = "none";
  d.runtime_verification = "none declared";
  d.app_dir = "/data/vesk-rooms/personal/org.test.App";
  d.granted_ro = {"/srv/a"};
  d.network = "gated";
  d.hosts = {"example.org"};
  d.gate = "/run/user/1/vesk/net/7.sock";
  d.proxy = "none";
  d.broker = "none";
  d.services = {{"files", "/run/user/1/vesk/services/files.sock", true, 32, "required@1"},
                {"maps", "/run/user/1/vesk/services/maps.sock", false, std::nullopt, "optional@2"}};
  d.landlock_ro = {"/usr/lib"};
  d.landlock_rw = {"/run/vesk/app"};
  d.landlock_network = "no TCP bind or connect";
  d.descriptors = {{16, "seccomp filter (vesk-default) for bwrap", false}, {32, "service files", true}};
  d.environment = {"HOME=/run/vesk/app"};
  d.bwrap_argv = {"bwrap", "--seccomp", "16", "--setenv", "NOTE", "two\nlines", "--", "/app/bin/x"};
  return d;
}

// Splits on newlines. getline drops the empty piece after the final newline, so a trailing newline
// adds no line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DryRunText, AlignedLinesEmptyListsAsNoneArgvLastOneArgumentALine) {
  const auto lines = lines_of(dry_run_text(sample()));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "app-id            : org.test.App");
  // Every label is padded so that ": " begins at column 18 on every line.
  for (const auto& l : lines) EXPECT_EQ(l.substr(18, 2), ": ") << l;
  const std::string text = dry_run_text(sample());
  EXPECT_THAT(text, HasSubstr("grant-rw          : none\n"));
  EXPECT_THAT(text, HasSubstr("device            : none\n"));
  EXPECT_THAT(text, HasSubstr("service           : files /run/user/1/vesk/services/files.sock (present) fd 32 "
                              "required@1\n"));
  EXPECT_THAT(text, HasSubstr("service           : maps /run/user/1/vesk/services/maps.sock (absent) fd - "
                              "optional@2\n"));
  EXPECT_THAT(text, HasSubstr("descriptor        : 32 service files (kept for the app)\n"));
  // Each argv element gets its own "bwrap" line, and the embedded newline of "two\nlines" is
  // printed as a space. Otherwise the last eight lines would not be exactly these.
  const std::vector<std::string> tail(lines.end() - 8, lines.end());
  EXPECT_THAT(tail,
              ElementsAre("bwrap             : bwrap", "bwrap             : --seccomp", "bwrap             : 16",
                          "bwrap             : --setenv", "bwrap             : NOTE", "bwrap             : two lines",
                          "bwrap             : --", "bwrap             : /app/bin/x"));
}

TEST(DryRunJson, OneObjectWithTheSameValuesInDisplayOrder) {
  const auto d = sample();
  // ordered_json keeps keys in document order, so checking the first and last keys checks the
  // display order. A plain json object would sort them.
  const auto j = nlohmann::ordered_json::parse(dry_run_json(d));
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.begin().key(), "app_id");
  EXPECT_EQ((--j.end()).key(), "bwrap_argv");
  EXPECT_EQ(j["app_id"], d.app_id);
  EXPECT_EQ(j["bwrap_argv"].get<std::vector<std::string>>(), d.bwrap_argv);
  EXPECT_EQ(j["network"]["hosts"].get<std::vector<std::string>>(), d.hosts);
  EXPECT_EQ(j["network"]["egress_gate"], d.gate);
  EXPECT_EQ(j["services"][0]["child_fd"], 32);
  // A service without a child fd becomes JSON null, not a number.
  EXPECT_TRUE(j["services"][1]["child_fd"].is_null());
  EXPECT_EQ(j["services"][1]["exists"], false);
  EXPECT_EQ(j["landlock"]["rw"].get<std::vector<std::string>>(), d.landlock_rw);
  // The sample leaves the allocator library unset, which is written as null.
  EXPECT_TRUE(j["allocator_hardening"]["library"].is_null());
}

// A package whose entrypoint exists, in a scratch home and runtime directory.
class DryRunPlan : public ::testing::Test {
 protected:
  // HOME and XDG_RUNTIME_DIR point into the temp directory. XDG_DATA_HOME is unset, so the data
  // home becomes HOME/.local/share. These are process-wide changes.
  void SetUp() override {
    payload = dir.path / "pkg";
    dir.write("pkg/bin/app", "#!/bin/sh\n");
    ::setenv("HOME", (dir.path / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
    std::filesystem::create_directories(dir.path / "home");
  }
  package::Manifest manifest(const std::string& extra) {
    // Writes a minimal service manifest with a "both" entrypoint at bin/app. `extra` appends
    // further TOML sections.
    auto m = package::load_manifest(dir.write("app.toml",
                                              "package_id = \"org.test.App\"\n[package]\nkind = \"service\"\n"
                                              "[entrypoint]\nbin = \"bin/app\"\ntype = \"both\"\n" +
                                                  extra));
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  static LaunchRequest service_request() {
    LaunchRequest r;
    r.mode = ServiceMode{};
    return r;
  }
  TempDir dir;
  std::filesystem::path payload;
};

TEST_F(DryRunPlan, ComputesTheAppDirectoryWithoutMakingIt) {
  // The per-app directory is computed as data home/vesk-rooms/personal/<id>, yet home/.local is
  // not created. The optional "maps" socket is placed under XDG_RUNTIME_DIR/vesk/services but is
  // neither required to exist nor connected, so it has no child fd. The argv ends with the
  // entrypoint as seen inside the sandbox.
  auto plan = plan_launch(manifest("[sandbox.services]\nmaps = \"optional@1\"\n"), payload, service_request());
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto app_dir = dir.path / "home/.local/share/vesk-rooms/personal/org.test.App";
  EXPECT_EQ(plan->app_dir, app_dir.string());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "home/.local"));
  ASSERT_EQ(plan->services.size(), 1u);
  EXPECT_EQ(plan->services[0].socket, (dir.path / "run/vesk/services/maps.sock").string());
  EXPECT_FALSE(plan->services[0].exists);
  EXPECT_FALSE(plan->services[0].child_fd.has_value());
  EXPECT_EQ(plan->bwrap_argv.front(), "bwrap");
  EXPECT_EQ(plan->bwrap_argv.back(), "/var/vesk-apps/org.test.App/bin/app");
}

TEST_F(DryRunPlan, ServiceRefusalsAreTheLaunchsOwn) {
  const auto services_dir = dir.path / "run/vesk/services";
  // The cases are a missing required service, a declaration named "app-host", and a spec that is
  // not "required@N" or "optional@N". Each must be refused by the plan.
  for (const std::string declared : {"missing = \"required@1\"", "app-host = \"optional@1\"", "x = \"sometimes\""}) {
    const auto m = manifest("[sandbox.services]\n" + declared + "\n");
    auto plan = plan_launch(m, payload, service_request());
    ASSERT_FALSE(plan.has_value()) << declared;
    // Resolving the same declarations against the same services directory gives the launch's own
    // error. Its message, wrapped by LaunchError::service with false, and its missing-required
    // flag must match the plan's error.
    auto real = services::resolve_services(m.sandbox.services, {std::string("org.test.App"), std::nullopt},
                                           services::ServicesSwitch::Enabled, services_dir);
    ASSERT_FALSE(real.has_value()) << declared;
    EXPECT_EQ(plan.error().message(), LaunchError::service(real.error().message(), false).message()) << declared;
    EXPECT_EQ(plan.error().is_missing_required_service(), real.error().is_missing_required()) << declared;
  }
}

TEST_F(DryRunPlan, ListsTheWarningsOfTheLaunchWhateverTheLogFilter) {
  // With logging switched off, the plan must still collect its warnings. The default filter is
  // restored right after planning.
  log::set_filter(*log::Filter::parse("off"));
  LaunchRequest r;
  r.mode = GuiMode{};
  r.open = dir.path / "home" / "letter.odt";
  const auto m = manifest("[sandbox.net]\nmode = \"offline\"\n");
  auto plan = plan_launch(m, payload, r);
  log::set_filter(log::Filter{});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_THAT(plan->warnings,
              ElementsAre(HasSubstr("launcher::netgate: [sandbox.net] mode \"offline\" is not one of"),
                          "launcher::run: --open names a file that no grant, profile path or the payload makes "
                          "readable inside the sandbox; the app will not be able to open it path=" +
                              r.open->string()));
  // The unrecognised "offline" mode produces the first warning, and the network ends up as "host".
  EXPECT_EQ(plan->network, "host");
  EXPECT_EQ(plan->open, "file " + r.open->string());
  // Every GPU node the base command binds is shown, here or not.
  EXPECT_THAT(plan->gpu_nodes, testing::Contains(testing::StartsWith("/dev/dri (")));
  const std::string text = dry_run_text(*plan);
  EXPECT_THAT(text, HasSubstr("warning           : launcher::run: --open names a file"));
  // The JSON carries the same two warnings as the text listing.
  EXPECT_EQ(nlohmann::json::parse(dry_run_json(*plan))["warnings"].size(), 2u);

  // Granted, the file is readable inside and nothing is said about it.
  dir.write("caps.json", "[{\"subject\":{\"Principal\":{\"App\":\"org.test.App\"}},\"scope\":{\"FsPath\":\"" +
                             (dir.path / "home").string() + "\"},\"effect\":\"Grant\",\"verb\":\"Read\"}]");
  r.capabilities = dir.path / "caps.json";
  auto granted = plan_launch(manifest(""), payload, r);
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_THAT(granted->warnings, testing::IsEmpty());
}

TEST_F(DryRunPlan, TheCapabilitiesSummarySaysWhetherTheAppGetsAnyNetwork) {
  struct Case {
    const char* net;  // the manifest's [sandbox.net] lines
    const char* network;
  };
  const Case cases[] = {
      {"mode = \"allowlist\"\nhosts = [\"example.org\"]\n", "network=true"},  // gated, nothing granted
      {"mode = \"off\"\n", "network=false"},
      {"mode = \"full\"\n", "network=true"},  // the host network
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs;
    auto plan = plan_launch(manifest(std::string("[sandbox.net]\n") + c.net), payload, service_request());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    std::string summary;
    // The last captured line with the capabilities summary is kept. It must end with whether any
    // network is given: a gated allowlist counts as network even with nothing granted, while "off"
    // does not.
    for (const auto& l : logs.lines)
      if (l.find("workspace capabilities resolved") != std::string::npos) summary = l;
    EXPECT_THAT(summary, testing::EndsWith(c.network)) << c.net;
  }
}

}  // namespace
}  // namespace vesk::run
