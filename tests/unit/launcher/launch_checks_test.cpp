/*
 * Covers the checks run before a launch: whether a URI may be opened given the schemes a manifest
 * provides, whether a managed-service launch matches its manifest, and how a launch outcome or
 * error becomes the process exit status. Each table starts from one accepted setup and changes one
 * thing per row, and each refusal's full message text is compared.
 */
#include "launcher/run/launch_checks.hpp"

#include <gtest/gtest.h>

#include "launcher/run/dispatch.hpp"

using namespace vesk;

// Scheme matching ignores case. An empty remainder after the colon is reported as an undeclared
// scheme, even for a declared one. A leading or trailing blank, a tab, DEL, a C1 control byte pair
// or an empty URI counts as malformed. "mailto:" is 7 bytes, so 7 + 8185 = 8192 bytes is accepted
// while 7 + 8190 = 8197 is refused.
TEST(LaunchChecks, OpenUri) {
  package::Manifest m;
  m.id = "org.x.Mail";
  m.provides_schemes = {"mailto", "web+app"};
  struct Case {
    std::string uri;
    std::string error;  // empty: accepted
  } cases[] = {
      {"mailto:someone@example.org", ""},
      {"MAILTO:x", ""},
      {"web+app:x", ""},
      {"mailto:", "refusing URI open: org.x.Mail does not declare scheme mailto"},
      {"https://example.org", "refusing URI open: org.x.Mail does not declare scheme https"},
      {" mailto:x", "refusing URI open: malformed URI"},
      {"mailto:x ", "refusing URI open: malformed URI"},
      {"mailto:a\tb", "refusing URI open: malformed URI"},
      {"mailto:a\x7f", "refusing URI open: malformed URI"},
      {"mailto:a\xc2\x85", "refusing URI open: malformed URI"},
      {"", "refusing URI open: malformed URI"},
      {"mailto:" + std::string(8190, 'a'), "refusing URI open: malformed URI"},
      {"mailto:" + std::string(8185, 'a'), ""},
      {"no-scheme", "refusing URI open: URI has no scheme"},
  };
  for (const auto& c : cases) {
    auto r = run::check_open_uri(m, c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.uri;
    } else {
      ASSERT_FALSE(r.has_value()) << c.uri;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The baseline is a service-kind manifest with a CLI entrypoint and a ServiceMode request, and it
// passes; each case then breaks exactly one of those conditions.
TEST(LaunchChecks, ManagedService) {
  package::Manifest m;
  m.id = "org.x.Svc";
  m.kind = "service";
  m.entrypoint.type = package::EntrypointType::Cli;
  LaunchRequest r;
  r.mode = ServiceMode{};
  EXPECT_TRUE(run::check_launch_mode(m, r).has_value());

  struct Case {
    std::function<void(package::Manifest&, LaunchRequest&)> change;
    std::string error;
  } cases[] = {
      {[](auto& mm, auto&) { mm.kind = "app"; },
       "refusing managed-service launch: org.x.Svc is `app`, not a service package"},
      {[](auto& mm, auto&) { mm.entrypoint.type = package::EntrypointType::Gui; },
       "refusing managed-service launch: org.x.Svc has no headless entrypoint"},
      {[](auto&, auto& rr) { rr.wayland_socket = "/run/user/1/wayland-0"; },
       "refusing managed-service launch: managed services cannot receive a display, document, or URI"},
      {[](auto&, auto& rr) { rr.open = "/doc"; },
       "refusing managed-service launch: managed services cannot receive a display, document, or URI"},
      {[](auto&, auto& rr) { rr.app_id = "org.x.Other"; },
       "refusing managed-service launch: managed service app id must match its signed manifest"},
  };
  for (const auto& c : cases) {
    package::Manifest mm = m;
    LaunchRequest rr = r;
    c.change(mm, rr);
    auto res = run::check_launch_mode(mm, rr);
    ASSERT_FALSE(res.has_value()) << c.error;
    EXPECT_EQ(res.error().message(), c.error);
  }
  // GUI launches are not checked here.
  package::Manifest app = m;
  app.kind = "app";
  // With kind "app" and a default request, check_launch_mode accepts the launch without applying
  // the service rules.
  EXPECT_TRUE(run::check_launch_mode(app, LaunchRequest{}).has_value());
}

// A wait status carries the exit code in bits 8 to 15, so 3 << 8 gives 3. Code 137 alone is mapped
// to 1, while 128 and 193 pass through unchanged. A nonzero low byte, as in 9, means ended by a
// signal and maps to 1.
TEST(ExitStatus, MapsWaitStatusAndErrors) {
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{3 << 8}), 3);
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{0}), 0);
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{137 << 8}), 1);  // bwrap: app killed by SIGKILL
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{128 << 8}), 128);
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{193 << 8}), 193);
  EXPECT_EQ(run::exit_status_of(LaunchOutcome{9}), 1);  // bwrap itself killed
  // Errors are printed to stderr with the "vesk-launcher: " prefix; capturing it lets the test
  // compare all three lines at once.
  testing::internal::CaptureStderr();
  // Only an error flagged as a missing required service maps to 70; the other errors shown map to
  // 1.
  EXPECT_EQ(run::exit_status_of(std::unexpected(LaunchError::service("required service x not found", true))), 70);
  EXPECT_EQ(run::exit_status_of(std::unexpected(LaunchError::service("refused", false))), 1);
  EXPECT_EQ(run::exit_status_of(std::unexpected(LaunchError::io("x"))), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vesk-launcher: required service x not found\nvesk-launcher: refused\nvesk-launcher: io error: x\n");
}
