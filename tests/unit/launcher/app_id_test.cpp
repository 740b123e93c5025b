// The reverse-DNS rule every app id must pass before it names a path, and
// the launch refusal that names the id and the rule.
#include "launcher/package/app_id.hpp"

#include <gtest/gtest.h>

#include <string>

#include "launcher/run/launch_checks.hpp"

using namespace vesk;

namespace {

TEST(ReverseDnsId, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"org.vesk.Browser", true},
      {"a.b", true},
      {"org.example.my_app-2", true},
      {"0.9", true},
      {std::string(127, 'a') + "." + std::string(127, 'b'), true},   // 255 bytes
      {std::string(128, 'a') + "." + std::string(127, 'b'), false},  // 256 bytes
      {"", false},
      {"keyrings", false},  // one component: could name a directory of the user's
      {"x/../../../proc", false},
      {"org.victim.my app", false},
      {"org.victim.my/app", false},
      {"org..app", false},
      {".org.app", false},
      {"org.app.", false},
      {"..", false},
      {".", false},
      {"org.caf\xc3\xa9", false},
      {std::string("org.a\0b", 7), false},
      {"org.app\n", false},
      {"org.app:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(package::is_reverse_dns_id(c.id), c.ok) << c.id;
}

TEST(CheckAppIds, EffectiveAndManifestIds) {
  package::Manifest m;
  m.id = "org.test.App";
  LaunchRequest r;
  EXPECT_TRUE(run::check_app_ids(m, r).has_value());
  r.app_id = "org.test.Other";
  EXPECT_TRUE(run::check_app_ids(m, r).has_value());

  const std::string rule =
      "1 to 255 bytes, at least two components separated by \".\", each component non-empty and made of ASCII "
      "letters, digits, \"_\" and \"-\"";
  r.app_id = "org.victim.my/app";
  auto refused = run::check_app_ids(m, r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "refusing to launch: app id \"org.victim.my/app\" is not a reverse-DNS id (" + rule + ")");

  // A good --app-id does not cover for the manifest's own id, which names the
  // payload mount and a Landlock rule.
  r.app_id = "org.test.Other";
  m.id = "x/../../../proc";
  refused = run::check_app_ids(m, r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "refusing to launch: app id \"x/../../../proc\" is not a reverse-DNS id (" + rule + ")");
}

}  // namespace
