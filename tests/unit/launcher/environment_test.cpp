/*
 * Checks the functions that copy host environment variables into a sandbox command as --setenv
 * pairs. The first handles a fixed set of forwarded variables. The second handles continuity
 * variables, which pass only when their value fits a per-name format. The third handles a
 * tool-context JSON value, which is spliced in ahead of the already-pushed command or dropped with
 * a warning. Each test builds its environment with env_of and compares the command's exact
 * argument list.
 */
#include "launcher/sandbox/environment.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../env_fixture.hpp"
#include "../log_capture.hpp"
#include "common/log.hpp"

using namespace vesk::sandbox;
namespace bwrap = vesk::bwrap;
using Args = std::vector<std::string>;

namespace {

using vesk::testing_support::env_of;

}  // namespace

TEST(Environment, ForwardedVariables) {
  bwrap::SandboxCommand c;
  // LANG is empty, and HOME and DISPLAY get no --setenv. The invalid byte in TZ must not cost TZ
  // its place.
  add_forwarded_variables(c, env_of({{"LANG", ""},
                                     {"TZ", "Europe/Par\xffis"},
                                     {"SPDLOG_LEVEL", "debug"},
                                     {"HOME", "/home/u"},
                                     {"DISPLAY", ":0"},
                                     {"TERM", "xterm"}}));
  // The byte 0xFF comes out as U+FFFD (EF BF BD). The order is neither the input's nor
  // alphabetical, so it comes from add_forwarded_variables itself.
  EXPECT_EQ(c.args(), (Args{"--setenv", "TZ", "Europe/Par\xef\xbf\xbdis", "--setenv", "TERM", "xterm", "--setenv",
                            "SPDLOG_LEVEL", "debug"}));
}

TEST(Environment, ContinuityRules) {
  // Limits shown by the table: an instance is 1 to 32 decimal digits. A schema is decimal from 1
  // to 65535, leading zeros allowed but no sign. A resume value is up to 65536 hex digits of
  // either case.
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"VESK_CONTINUITY_INSTANCE", std::string(32, '7'), true},
      {"VESK_CONTINUITY_INSTANCE", std::string(33, '7'), false},
      {"VESK_CONTINUITY_INSTANCE", "12a", false},
      {"VESK_CONTINUITY_INSTANCE", "", false},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "65535", true},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "00007", true},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "65536", false},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "0", false},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "+7", false},
      {"VESK_CONTINUITY_RESUME_SCHEMA", "123456", false},
      {"VESK_CONTINUITY_RESUME_HEX", "abcDEF0", true},
      {"VESK_CONTINUITY_RESUME_HEX", "abc\n", false},
      {"VESK_CONTINUITY_RESUME_HEX", "abg", false},
      {"VESK_CONTINUITY_RESUME_HEX", std::string(65536, 'a'), true},
      {"VESK_CONTINUITY_RESUME_HEX", std::string(65537, 'a'), false},
  };
  // The size, not the value, is streamed, since some values are 65536 bytes long.
  for (const auto& c : cases) EXPECT_EQ(continuity_value_ok(c.name, c.value), c.ok) << c.name << "=" << c.value.size();

  bwrap::SandboxCommand cmd;
  // The schema holds a byte that is not a digit, so only that variable is left out while the other
  // two pass.
  add_continuity_variables(cmd, env_of({{"VESK_CONTINUITY_RESUME_HEX", "ff"},
                                        {"VESK_CONTINUITY_INSTANCE", "42"},
                                        {"VESK_CONTINUITY_RESUME_SCHEMA", "\xff"}}));
  // The instance comes before the resume value, though the input lists them the other way round.
  EXPECT_EQ(cmd.args(),
            (Args{"--setenv", "VESK_CONTINUITY_INSTANCE", "42", "--setenv", "VESK_CONTINUITY_RESUME_HEX", "ff"}));
}

TEST(Environment, ToolContext) {
  vesk::testing_support::LogCapture log;
  auto& lines = log.lines;
  // The oversized case is 4098 bytes: {"k":" plus 4090 letters plus "}. It is well-formed JSON,
  // yet still dropped. Invalid UTF-8 inside a string drops the value without any warning.
  struct Case {
    std::optional<std::string> value;
    bool forwarded;
    std::string warning;
  } cases[] = {
      {std::nullopt, false, ""},
      {std::string("  {\"a\": 1}  "), true, ""},
      {std::string("[1]"), false, "WARN launcher::run: dropping malformed VESK_TOOL_CONTEXT"},
      {std::string("{} x"), false, "WARN launcher::run: dropping malformed VESK_TOOL_CONTEXT"},
      {std::string("{\"k\":\"\xff\"}"), false, ""},
      {"{\"k\":\"" + std::string(4090, 'a') + "\"}", false, "WARN launcher::run: dropping oversized VESK_TOOL_CONTEXT"},
  };
  for (const auto& c : cases) {
    lines.clear();
    bwrap::SandboxCommand cmd;
    // The command is pushed first, so the expected arguments show the --setenv pair inserted ahead
    // of it.
    cmd.push("/app");
    std::map<std::string, std::string> vars;
    if (c.value) vars["VESK_TOOL_CONTEXT"] = *c.value;
    // Dropping a value is not an error: the call succeeds in every case.
    ASSERT_TRUE(splice_tool_context(cmd, env_of(vars)).has_value());
    if (c.forwarded) {
      // The surrounding spaces are kept, so the value is forwarded exactly as given.
      EXPECT_EQ(cmd.args(), (Args{"--setenv", "VESK_TOOL_CONTEXT", *c.value, "/app"}));
    } else {
      EXPECT_EQ(cmd.args(), Args{"/app"});
    }
    EXPECT_EQ(lines.size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty() && !lines.empty()) {
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}
