/*
 * Pins the exact user-facing text that each LaunchError factory produces through message(). It
 * also checks how quote_list escapes the host and path lists embedded in those texts, and which
 * errors report a missing required service. A change to any wording, or to the escaping rules,
 * shows up here as a mismatch against the full expected string.
 */
#include "launcher/launch_error.hpp"

#include <gtest/gtest.h>

#include "common/quote.hpp"

using vesk::LaunchError;

// Lists render as bracketed, double-quoted items with quotes, backslashes and newlines
// backslash-escaped. A path byte that is not valid UTF-8 is replaced in the message rather than
// copied raw.
TEST(LaunchError, Texts) {
  struct Case {
    LaunchError error;
    std::string text;
  } cases[] = {
      {LaunchError::runtime_not_found("vesk-runtime/2", {"/a", "/b"}),
       "manifest declares runtime `vesk-runtime/2` but no bundle was found at any of: [\"/a\", \"/b\"]. Install it "
       "with `vesk-install runtime install --version <v> --from-host`, or pass --allow-missing-runtime to fall "
       "back to --minimal-libs / no runtime binds."},
      {LaunchError::app_dir_create("org.x", std::string("/data/caf\xe9"), "Permission denied (os error 13)"),
       "refusing to launch `org.x`: could not create its directory at /data/caf\xef\xbf\xbd (Permission denied (os "
       "error 13)). An app with nowhere to write loses the user's work on exit, so this is a refusal rather than "
       "a launch into a read-only sandbox."},
      {LaunchError::egress_gate({"a.example", "say \"hi\"\\\n"}, "bind failed"),
       "refusing to launch: this app was granted access to [\"a.example\", \"say \\\"hi\\\"\\\\\\n\"] and that can "
       "only be enforced by brokering its traffic, but the egress gate could not start (bind failed). Launching "
       "anyway would mean giving it unrestricted outbound access, which is not what was granted. Set "
       "VESK_LAUNCHER_NET_GATE=off to do that deliberately."},
      {LaunchError::runtime_malformed("vesk-runtime"),
       "manifest declares runtime `vesk-runtime` but the value is not in `<name>/<version>` form"},
      {LaunchError::runtime_unsigned("/b"),
       "runtime bundle at /b is unsigned — refuse to launch. Pass --allow-unsigned-runtime for bring-up / "
       "debugging."},
      {LaunchError::runtime_bad_signature("/b", "bundle signature does not verify against embedded publisher"),
       "runtime bundle at /b failed signature check: bundle signature does not verify against embedded "
       "publisher. Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime."},
      {LaunchError::spawn("No such file or directory (os error 2)"),
       "spawning bwrap: No such file or directory (os error 2)"},
      {LaunchError::io("x"), "io error: x"},
      {LaunchError::uri_refused("malformed URI"), "refusing URI open: malformed URI"},
      {LaunchError::managed_service("m"), "refusing managed-service launch: m"},
      {LaunchError::authored_launch("r"), "refusing authored launch: identity signing broker could not start (r)"},
      {LaunchError::no_data_home("org.x"),
       "refusing to launch `org.x`: neither XDG_DATA_HOME nor HOME is set, so there is no user data directory to "
       "put this app's per-room state in."},
      {LaunchError::fs_block("why"), "refusing to launch: why"},
      {LaunchError::manifest_load("manifest parse error: x"), "manifest parse error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // rfind(prefix, 0) == 0 tests only that the message starts with the prefix, leaving the rest of
  // that text free to change.
  EXPECT_EQ(LaunchError::lost_entrypoint_token().message().rfind("internal error: the sandbox argv lost", 0), 0u);
}

TEST(LaunchError, QuotedListEscapes) {
  EXPECT_EQ(vesk::quote_list({}), "[]");
  EXPECT_EQ(vesk::quote_list({"tab\there", "bell\x07", "c1\xc2\x85", "ok"}),
            "[\"tab\\there\", \"bell\\u{7}\", \"c1\\u{85}\", \"ok\"]");
}

// The flag comes from the second argument of service(); an io error does not carry it.
TEST(LaunchError, MissingRequiredServiceOnlyForThatKind) {
  EXPECT_TRUE(LaunchError::service("required service x not found", true).is_missing_required_service());
  EXPECT_FALSE(LaunchError::service("connection refused", false).is_missing_required_service());
  EXPECT_FALSE(LaunchError::io("x").is_missing_required_service());
}
