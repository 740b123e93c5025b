/*
 * Checks how host patterns match and how derive_net_plan and decide_net_plan turn a network mode,
 * a package's declared hosts, the user's grants and an optional gate override into one of three
 * plans: no network, the host network, or a gated host list. Each table row is reduced to one
 * string by plan_text, or to one list by exact_list, so a single comparison covers a case. Each
 * row opens its own LogCapture, so its log lines are kept apart from the other rows'. Two tests
 * read those captured lines to check which lines are logged and what they say.
 */
#include "launcher/netgate/net_plan.hpp"

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "launcher/netgate/host_pattern.hpp"

using namespace vesk;
using namespace vesk::netgate;
using Hosts = std::vector<std::string>;

// A leading dot covers the domain itself and any subdomain, but only at a label boundary, so
// badexample.org and example.org.evil fail. A leading "*." is not a wildcard and can only match by
// the exact-name rule. Case is ignored on both sides.
TEST(HostPattern, Table) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", "anything.example", true},
      {"*", "", true},
      {"example.org", "example.org", true},
      {"Example.ORG", "example.org", true},
      {"example.org", "EXAMPLE.org", true},
      {"example.org", "api.example.org", false},
      {".example.org", "example.org", true},
      {".example.org", "api.example.org", true},
      {".example.org", "a.b.EXAMPLE.org", true},
      {".example.org", "badexample.org", false},
      {".example.org", "example.org.evil", false},
      {"*.example.org", "api.example.org", false},
      {"api.example.org", "example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_pattern_matches(c.pattern, c.host), c.matches) << c.pattern << " ~ " << c.host;
  }
}

namespace {

// The plan as text, so one table can hold every kind: "none", "host", or
// "gated:" and the hosts joined by ",".
std::string plan_text(const NetPlan& plan) {
  if (is_no_network(plan)) return "none";
  if (is_host_network(plan)) return "host";
  std::string out = "gated:";
  const auto& hosts = std::get<Gated>(plan).hosts;
  // For hosts {a.org, b.org} this builds "gated:a.org,b.org": a comma goes before every entry
  // except the first.
  for (std::size_t i = 0; i < hosts.size(); ++i) out += (i ? "," : "") + hosts[i];
  return out;
}

}  // namespace

// Rows show that any grant replaces the mode's own choice, and grants keep their first-seen order
// without repeats: b.org,a.org,b.org gives b.org,a.org. Under allowlist without grants, a "*"
// entry gives the host network. With a pattern grant, only the declared hosts it covers stay, and
// when none is covered there is no network.
TEST(NetPlan, Table) {
  struct Case {
    const char* mode;
    Hosts manifest_hosts;
    Hosts granted;
    std::optional<std::string> gate_override;
    const char* plan;
  };
  // The override counts only when it is exactly lowercase "off" and there are grants to gate.
  // "OFF" keeps the gate, and "off" with no grants still gives no network.
  const std::vector<Case> cases = {
      {"off", {}, {}, {}, "none"},
      {"dns-only", {"x"}, {}, {}, "none"},
      {"full", {}, {}, {}, "host"},
      {"allowlist", {"a.org", "*"}, {}, {}, "host"},
      {"allowlist", {}, {}, {}, "none"},
      {"allowlist", {"a.org", "b.org"}, {}, {}, "gated:a.org,b.org"},
      {"off", {}, {"b.org", "a.org", "b.org"}, {}, "gated:b.org,a.org"},
      {"full", {}, {"*"}, {}, "host"},
      {"allowlist", {"api.example.org", "other.org"}, {".example.org"}, {}, "gated:api.example.org"},
      {"allowlist", {"other.org"}, {".example.org"}, {}, "none"},
      {"off", {}, {"a.org"}, std::string("off"), "host"},
      {"off", {}, {"a.org"}, std::string("OFF"), "gated:a.org"},
      {"off", {}, {}, std::string("off"), "none"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(plan_text(derive_net_plan(c.mode, c.manifest_hosts, c.granted, c.gate_override)), c.plan)
        << c.mode << " override=" << c.gate_override.value_or("-");
  }
}

TEST(NetPlan, LogsUncoveredEndpointsAndTheGateOverride) {
  testing_support::LogCapture log;
  // other.org is declared but not covered by the .example.org grant, so it is left out of the plan
  // and named in the only log line.
  derive_net_plan("allowlist", {"api.example.org", "other.org"}, {".example.org"}, {});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("host=other.org"), std::string::npos);

  log.lines.clear();
  EXPECT_TRUE(is_host_network(derive_net_plan("off", {}, {"a.org"}, std::string("off"))));
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind from position 0 can only match at the start, so this checks that the line begins with
  // the warning text.
  EXPECT_EQ(log.lines[0].rfind("WARN launcher::sandbox: VESK_LAUNCHER_NET_GATE=off", 0), 0u);
}

// Which entries may name a host exactly (and so let it reach this device):
// the user's grants whenever there are any, never a package's entry that a
// pattern grant let through.
TEST(NetPlan, ExactNamesComeFromTheGrantsWhenThereAreAny) {
  struct Case {
    const char* mode;
    Hosts manifest_hosts;
    Hosts granted;
    Hosts exact;
  };
  const std::vector<Case> cases = {
      {"allowlist", {"loop.example.com"}, {".example.com"}, {".example.com"}},
      {"allowlist",
       {"loop.example.com", "api.example.com"},
       {".example.com", "loop.example.com"},
       {".example.com", "loop.example.com"}},
      {"allowlist", {"loop.example.com"}, {"*"}, {"*"}},
      {"allowlist", {"a.org", "b.org"}, {}, {"a.org", "b.org"}},
      {"off", {}, {"a.org", ".b.org", "a.org"}, {"a.org", ".b.org"}},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    // With grants, exact_list is the grants without repeats, patterns such as .example.com or *
    // included. api.example.com, let in only by a pattern grant, never appears. Without grants it
    // is the declared hosts.
    const NetPlan plan = derive_net_plan(c.mode, c.manifest_hosts, c.granted, {});
    ASSERT_TRUE(is_gated(plan)) << c.mode;
    EXPECT_EQ(std::get<Gated>(plan).exact_list(), c.exact) << c.mode << " " << c.manifest_hosts.front();
  }
}

TEST(NetPlan, AModeOutsideTheThreeIsNamedOnceInAWarning) {
  struct Case {
    const char* mode;
    Hosts granted;
    const char* warning;  // empty: none
    const char* words;    // the start of describe_net_decision
  };
  const std::vector<Case> cases = {
      {"off", {}, "", "none: "},
      {"dns-only", {}, "", "none: "},
      {"allowlist", {}, "", "gated to a.org: "},
      {"none",
       {},
       "WARN launcher::netgate: [sandbox.net] mode \"none\" is not one of \"off\", \"dns-only\", \"allowlist\"; the "
       "app gets the host network mode=none",
       "host network: "},
      {"deny",
       {"b.org"},
       "WARN launcher::netgate: [sandbox.net] mode \"deny\" is not one of \"off\", \"dns-only\", \"allowlist\"; the "
       "app gets the granted hosts (and the host network when none is granted) mode=deny",
       "gated to b.org: "},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    // Every row declares {"a.org"}. Allowlist keeps it. An unknown mode such as "none" or "deny"
    // gives the host network when nothing is granted and the grants otherwise, and logs exactly
    // one WARN line that names the mode.
    const NetDecision d = decide_net_plan(c.mode, {"a.org"}, c.granted, {});
    std::vector<std::string> warnings;
    for (const auto& l : log.lines)
      if (l.rfind("WARN ", 0) == 0) warnings.push_back(l);
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(warnings.empty()) << c.mode;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.mode;
    }
    EXPECT_EQ(describe_net_decision(d).rfind(c.words, 0), 0u) << describe_net_decision(d);
  }
}
