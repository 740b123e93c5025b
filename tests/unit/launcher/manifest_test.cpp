/*
 * Drives parse_manifest and load_manifest over TOML text and files. The tests cover the defaults
 * when only [entrypoint] is present, how each table of a full manifest lands in Manifest, and
 * which key wins when two name the same field. They also cover parse errors, which all start with
 * "manifest parse error: ", and refusals of hostile input. The remaining tests check the provider
 * normalisers, the entrypoint predicates, the fs-block refusal and errors from the file system.
 * The two helpers report an unexpected outcome and still return a value, so a failing case does
 * not stop the tests after it.
 */
#include "launcher/package/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../temp_dir.hpp"

using namespace vesk::package;

namespace {

// On failure it returns a default Manifest, so the checks that follow fail against defaults
// instead of dereferencing an error.
Manifest parse_ok(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : Manifest{};
}

// Returns "" on an unexpected success so the caller's comparison fails with readable output.
std::string parse_error(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_FALSE(m.has_value());
  return m ? "" : m.error().message();
}

}  // namespace

TEST(Manifest, OnlyEntrypointGivesDefaults) {
  // [entrypoint] is the one table that must be present; every other field falls back to a default.
  Manifest m = parse_ok("[entrypoint]\n");
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.version, "");
  EXPECT_EQ(m.kind, "app");
  EXPECT_EQ(m.entrypoint.type, EntrypointType::Gui);
  EXPECT_EQ(m.entrypoint.bin, "");
  EXPECT_EQ(m.sandbox.seccomp, "vesk-default");
  EXPECT_EQ(m.sandbox.net.mode, "off");
  EXPECT_FALSE(m.icon.has_value());
  EXPECT_FALSE(m.continuity.has_value());
}

TEST(Manifest, FullManifestIsRead) {
  Manifest m = parse_ok(R"(
version = "2.0"
[package]
id = "org.example.Full"
name = "Full"
category = "Tools"
icon = "  icons/full.png  "
kind = "  Service "
runtime = "vesk-runtime/1"
homepage = "ignored"
[entrypoint]
bin = "bin/full"
type = "both"
gui-bin = "bin/full-gui"
cli-bin = "bin/full-cli"
[sandbox]
seccomp = "vesk-jit"
[sandbox.net]
mode = "gated"
hosts = ["example.org"]
[sandbox.services]
zeta = "optional"
alpha = "required"
[sandbox.portals]
"org.freedesktop.portal.FileChooser" = "via-host"
"org.freedesktop.portal.Camera" = "deny"
[cli]
commands = ["full", "full-admin"]
[continuity]
required = ["presentation", "semantic"]
)");
  // The top-level version "2.0" is taken, an unknown key such as homepage is ignored, and kind is
  // trimmed and lowercased ("  Service " becomes "service").
  EXPECT_EQ(m.id, "org.example.Full");
  EXPECT_EQ(m.version, "2.0");
  EXPECT_EQ(m.kind, "service");
  EXPECT_EQ(m.name, "Full");
  // The icon keeps only its trimmed text.
  EXPECT_EQ(m.icon, "icons/full.png");
  EXPECT_EQ(m.runtime, "vesk-runtime/1");
  EXPECT_EQ(m.entrypoint.type, EntrypointType::Both);
  EXPECT_EQ(m.entrypoint.gui_bin, "bin/full-gui");
  EXPECT_EQ(m.sandbox.seccomp, "vesk-jit");
  EXPECT_EQ(m.sandbox.net.hosts, std::vector<std::string>{"example.org"});
  ASSERT_EQ(m.sandbox.services.size(), 2u);
  // services is ordered by key, so "alpha" comes first although it is declared after "zeta".
  EXPECT_EQ(m.sandbox.services.begin()->first, "alpha");
  EXPECT_EQ(m.sandbox.portals.at("org.freedesktop.portal.Camera"), PortalPolicy::Deny);
  EXPECT_EQ(m.cli_commands, (std::vector<std::string>{"full", "full-admin"}));
  ASSERT_TRUE(m.continuity.has_value());
  EXPECT_EQ(m.continuity->required.size(), 2u);
}

TEST(Manifest, TopLevelKeysWinOverPackageTable) {
  // Top-level package_id wins over [package].id, while version comes from [package] when no
  // top-level key sets it.
  Manifest m = parse_ok("package_id = \"a\"\n[package]\nid = \"b\"\nversion = \"9\"\n[entrypoint]\n");
  EXPECT_EQ(m.id, "a");
  EXPECT_EQ(m.version, "9");
}

TEST(Manifest, BlankIconIsNoIcon) {
  EXPECT_FALSE(parse_ok("[package]\nicon = \"   \"\n[entrypoint]\n").icon.has_value());
}

// Each error is checked only for its prefix and a fragment naming the field or bad value. Variant
// names are case-sensitive ("GUI" is refused), and any two spellings of the schemes key clash as
// duplicates.
TEST(Manifest, ParseErrors) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {"[package]\nid = \"x\"\n", "missing field `entrypoint`"},
      {"[entrypoint]\ntype = \"GUI\"\n", "unknown variant `GUI`"},
      {"[entrypoint]\nbin = 3\n", "entrypoint.bin"},
      {"[entrypoint]\n[sandbox.portals]\nx = \"allow\"\n", "unknown variant `allow`"},
      {"[entrypoint]\n[providers]\nschemes = [\"a\"]\nuri-schemes = [\"b\"]\n", "duplicate field `schemes`"},
      {"[entrypoint]\n[providers]\nuri_schemes = [\"a\"]\nuri-schemes = [\"b\"]\n", "duplicate field `schemes`"},
      {"[entrypoint]\nbin = \"a\"\nbin = \"b\"\n", "bin"},
      {"[entrypoint]\n[continuity]\nrequired = [\"vibes\"]\n", "unknown variant `vibes`"},
      {"[entrypoint]\n[cli]\ncommands = \"one\"\n", "cli.commands"},
      {"entrypoint = 1\n", "entrypoint"},
  };
  for (const auto& c : cases) {
    std::string err = parse_error(c.text);
    EXPECT_EQ(err.rfind("manifest parse error: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.fragment), std::string::npos) << c.text << " -> " << err;
  }
}

// Each service gets a descriptor number of its own in the sandbox: a
// manifest declaring more than the numbering holds is refused when read.
TEST(Manifest, ServicesBeyondTheDescriptorNumberingAreRefused) {
  // Builds n services named s0, s1, … each declared "optional@1".
  auto with_services = [](int n) {
    std::string text = "[entrypoint]\n[sandbox.services]\n";
    for (int i = 0; i < n; ++i) text += "s" + std::to_string(i) + " = \"optional@1\"\n";
    return text;
  };
  EXPECT_EQ(parse_ok(with_services(1006)).sandbox.services.size(), 1006u);
  EXPECT_EQ(parse_error(with_services(1007)),
            "manifest parse error: `sandbox.services` declares 1007 services, more than the 1006 that can be "
            "handed to an app at line 2, column 1");
}

// A hostile manifest gets a parse error, never a crash: a dotted key long
// enough to overflow the TOML reader's stack, and a non-ASCII byte after a
// bare key (undefined behaviour inside the reader).
TEST(Manifest, HostileTomlIsAParseError) {
  std::string deep = "[entrypoint]\nx";
  // 160,000 components, far past the 64 allowed, so the refusal must come before any deep descent.
  for (int i = 0; i < 160'000; ++i) deep += ".a";
  deep += " = 1\n";
  const std::pair<std::string, std::string> cases[] = {
      {deep, "manifest parse error: key or table header of more than 64 components at line 2"},
      {"[entrypoint]\ncaf\xc3\xa9 = 1\n",
       "manifest parse error: non-ASCII byte outside a string or comment at line 2 (TOML allows them only in "
       "strings and comments)"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error);
}

TEST(Manifest, ProviderNormalisation) {
  // Extensions are trimmed of Unicode blanks, lowercased and stripped of leading dots. Compound
  // forms such as "tar.gz", empty entries and a 65-character entry are dropped, and the order of
  // the survivors is kept.
  EXPECT_EQ(normalise_ext({".PNG", "..md", "tar.gz", "", " \u00a0Jpg\u3000", std::string(65, 'a')}),
            (std::vector<std::string>{"png", "md", "jpg"}));
  // MIME types are trimmed and lowercased, and wildcards and anything without exactly one slash
  // are dropped.
  EXPECT_EQ(normalise_mime({"Text/Plain", "*/*", "image/*", "a/b/c", " application/vnd.oasis+xml "}),
            (std::vector<std::string>{"text/plain", "application/vnd.oasis+xml"}));
  // Schemes are lowercased and lose trailing colons, so "mailto::" gives "mailto". "file",
  // "javascript", "data", one starting with a digit and one with a blank are dropped.
  EXPECT_EQ(normalise_schemes({"Web+App:", "file", "9p", "mailto::", "JavaScript", "data:", "x.y-z", "a b"}),
            (std::vector<std::string>{"web+app", "mailto", "x.y-z"}));
}

TEST(Manifest, SchemeAliasesAreRead) {
  for (const char* key : {"schemes", "uri-schemes", "uri_schemes"}) {
    Manifest m = parse_ok(std::string("[entrypoint]\n[providers]\n") + key + " = [\"Mailto:\"]\n");
    EXPECT_EQ(m.provides_schemes, std::vector<std::string>{"mailto"}) << key;
  }
}

// Gui and Cli each offer only their own side. Both offers a side only when a binary backs it: a
// shared bin offers both sides, gui_bin or cli_bin alone offers one, and no binary offers neither.
TEST(Manifest, EntrypointPredicates) {
  struct Case {
    EntrypointType type;
    std::string bin;
    bool gui_bin, cli_bin;
    bool gui, cli;
  } cases[] = {
      {EntrypointType::Gui, "", false, false, true, false},      {EntrypointType::Cli, "", false, false, false, true},
      {EntrypointType::Both, "", false, true, false, true},      {EntrypointType::Both, "", true, false, true, false},
      {EntrypointType::Both, "bin/x", false, false, true, true}, {EntrypointType::Both, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    Entrypoint e;
    e.type = c.type;
    e.bin = c.bin;
    if (c.gui_bin) e.gui_bin = "g";
    if (c.cli_bin) e.cli_bin = "c";
    EXPECT_EQ(e.offers_gui(), c.gui);
    EXPECT_EQ(e.offers_cli(), c.cli);
  }
}

TEST(Manifest, FsBlockRefusals) {
  Manifest m = parse_ok("package_id = \"org.x\"\n[entrypoint]\n[sandbox.fs]\nread = []\nwrite = []\n");
  EXPECT_TRUE(check_no_fs_block(m).has_value());

  m = parse_ok("package_id = \"org.x\"\n[entrypoint]\n[sandbox.fs]\nread = [\"/etc\"]\nwrite = [\"/tmp\", \"/srv\"]\n");
  // With both lists non-empty, the write list is reported first, and only its first path (/tmp) is
  // named.
  auto r = check_no_fs_block(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().substr(0, 98),
            "package `org.x` declares `sandbox.fs.write = [/tmp]`, and an app does not choose where it writes.\n");
  EXPECT_NE(r.error().message().find("binds it at /run/vesk/app and points HOME"), std::string::npos);

  m = parse_ok("package_id = \"org.x\"\n[entrypoint]\n[sandbox.fs]\nread = [\"/etc\"]\n");
  r = check_no_fs_block(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("package `org.x` declares `sandbox.fs.read = [/etc]`, and an app does not "
                                      "choose what it reads.\n  Every app gets",
                                      0),
            0u);
}

TEST(Manifest, LoadErrors) {
  // TempDir gives each run a scratch directory of its own.
  const vesk::testing_support::TempDir scratch("vesk-manifest");
  const std::string dir = scratch.path.string();
  auto missing = load_manifest(dir + "/does-not-exist.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading manifest at " + dir + "/does-not-exist.toml: No such file or directory (os error 2)");

  const std::string bad = dir + "/latin1.toml";
  // The temporary ofstream is flushed and closed at the end of this statement, before
  // load_manifest reads the file.
  std::ofstream(bad) << "[entrypoint]\nbin = \"caf\xe9\"\n";
  auto not_utf8 = load_manifest(bad);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "reading manifest at " + bad + ": stream did not contain valid UTF-8");

  // Reading a directory as a manifest fails with the system's own error text.
  auto directory = load_manifest(dir);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find("(os error 21)"), std::string::npos);
}
