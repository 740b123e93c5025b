// Runtime bundles: every verification failure in its place in the check
// order, the trust list, and resolution (candidate order, override, missing
// runtime, system bundles with their immutability check). Bundles are built
// in scratch directories with the bundle writer.
#include "launcher/runtime/runtime_bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/blake3.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "launcher/runtime/bundle_writer.hpp"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::TempDir;

// chmod runs after the write and sets the exact mode whatever the umask is, which the immutability
// checks depend on. The ofstream temporary is closed before chmod runs.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

using Seed = std::array<std::uint8_t, 32>;
// Fixed seeds give the same publisher keys on every run, so the expected texts can name them.
const Seed SEED_A = [] {
  Seed s;
  s.fill(0xa1);
  return s;
}();
const Seed SEED_B = [] {
  Seed s;
  s.fill(0xb2);
  return s;
}();
const Seed SEED_C = [] {
  Seed s;
  s.fill(0xc3);
  return s;
}();

// sodium_init returns 0, or 1 when already initialised, and below 0 only on failure. The key pair
// is derived from the seed, and only the public half, hex-encoded, is returned.
std::string publisher_of(const Seed& seed) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  return hex_encode(pk);
}

std::string upper(std::string s) {
  // Each char goes through unsigned char before toupper, since passing a negative char to toupper
  // is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A small payload with a loader, a C library and a nested data file.
void write_payload(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  write_file(dir / "lib/lib64/ld-linux-x86-64.so.2", "loader");
  write_file(dir / "lib/lib64/libc.so.6", "c library");
  write_file(dir / "lib/share/doc/README", "read me");
  // Every directory is set to 0755 so it is not group- or other-writable, which the system bundle
  // checks require.
  for (const char* sub : {"lib", "lib/lib64", "lib/share", "lib/share/doc"}) ::chmod((dir / sub).c_str(), 0755);
}

// Lists the payload of `dir` and signs it with `seed` (unsigned without one).
BundleManifest seal(const fs::path& dir, const std::optional<Seed>& seed, const std::string& version = "2") {
  // The arch is always x86_64, so only a test that expects another arch can fail on it.
  auto m = make_bundle_manifest(dir, version, "x86_64", 1700000000);
  EXPECT_TRUE(m) << m.error().message();
  if (seed) {
    EXPECT_TRUE(sign_bundle_manifest(*m, *seed).has_value());
  }
  return *m;
}

void write_manifest(const fs::path& dir, const BundleManifest& m) {
  auto r = write_bundle_manifest(dir, m);
  ASSERT_TRUE(r) << r.error().message();
}

// Recomputes the root hash after the file list was edited and signs again.
void reseal(BundleManifest& m, const std::optional<Seed>& seed) {
  // The root hash is recomputed from the edited list and any old signature is dropped. Without a
  // seed the manifest ends up unsigned; with one, the new signature covers the new root hash.
  m.root_hash = bundle_root_hash(m.files);
  m.publisher_hex.reset();
  m.signature_hex.reset();
  if (seed) {
    EXPECT_TRUE(sign_bundle_manifest(m, *seed).has_value());
  }
}

// Returns the named entry for editing. If it is missing, the failure is recorded and the first
// entry is returned so the caller still has a reference, which needs a non-empty list.
BundleFile& listed(BundleManifest& m, std::string_view path) {
  for (auto& f : m.files) {
    if (f.path == path) return f;
  }
  ADD_FAILURE() << "not listed: " << path;
  return m.files.front();
}

std::string verify_text(const fs::path& dir, const BundleVerifyOptions& options) {
  auto r = verify_bundle(dir, options);
  return r ? "ok" : r.error().message();
}

// ---------------------------------------------------------------------------
// Verification

const std::string HASH_C_LIBRARY = blake3_hex("c library");

struct VerifyCase {
  const char* name;
  // Edits the payload and the manifest of a bundle signed with SEED_A; the
  // manifest is written afterwards unless this returns false.
  std::function<bool(const fs::path& dir, BundleManifest& m)> edit;
  // These are the options verify_bundle runs with. hashing() keeps the defaults, under which
  // contents are hashed and, as the unsigned case shows, a signature is required.
  BundleVerifyOptions options;
  // The expected error text, or "ok"; "{dir}" stands for the bundle directory.
  std::string expected;
};

BundleVerifyOptions hashing() {
  return {};
}
BundleVerifyOptions sizes_only() {
  BundleVerifyOptions o;
  o.hash_contents = false;
  return o;
}
BundleVerifyOptions requiring(std::string publisher) {
  BundleVerifyOptions o;
  o.required_publisher = std::move(publisher);
  return o;
}
BundleVerifyOptions unsigned_allowed() {
  BundleVerifyOptions o;
  o.require_signature = false;
  return o;
}

std::vector<VerifyCase> verify_cases() {
  const std::string a = publisher_of(SEED_A);
  const std::string b = publisher_of(SEED_B);
  auto no_edit = [](const fs::path&, BundleManifest&) { return true; };
  return {
      {"intact", no_edit, hashing(), "ok"},
      {"intact, sizes only", no_edit, sizes_only(), "ok"},
      {"no bundle.toml",
       [](const fs::path& dir, BundleManifest&) {
         fs::remove(dir / "bundle.toml");
         return false;
       },
       hashing(), "bundle.toml not found at {dir}/bundle.toml"},
      {"required key missing",
       [](const fs::path& dir, BundleManifest&) {
         // arch and root_hash are present but version is not, so the parse stops at the first
         // required field it misses.
         write_file(dir / "bundle.toml", "arch = \"x86_64\"\nroot_hash = \"00\"\n");
         return false;
       },
       hashing(), "bundle.toml parse error: missing field `version`"},
      {"arch differs from the expected one", no_edit,
       [] {
         BundleVerifyOptions o;
         o.expected_arch = "aarch64";
         return o;
       }(),
       "bundle arch x86_64 does not match host arch aarch64"},
      {"listed file missing",
       [](const fs::path& dir, BundleManifest&) {
         fs::remove(dir / "lib/lib64/libc.so.6");
         return true;
       },
       hashing(), "file listed in bundle.toml is missing from the payload: lib/lib64/libc.so.6"},
      {"symbolic link listed as a file",
       [](const fs::path& dir, BundleManifest& m) {
         fs::create_symlink("libc.so.6", dir / "lib/lib64/libc.so");
         // The link points at the real library with the same hash and size 9, yet it fails because
         // a listed entry must be a regular file.
         m.files.push_back({"lib/lib64/libc.so", HASH_C_LIBRARY, 9});
         return true;
       },
       hashing(), "payload entry is not a regular file: lib/lib64/libc.so"},
      {"content changed, size kept: hashing sees it",
       [](const fs::path& dir, BundleManifest&) {
         // "C library" is 9 bytes like "c library", so only hashing tells them apart, and the
         // sizes-only case below passes.
         write_file(dir / "lib/lib64/libc.so.6", "C library");
         return true;
       },
       hashing(), "hash mismatch: expected " + HASH_C_LIBRARY + " in bundle.toml, computed " + blake3_hex("C library")},
      {"content changed, size kept: sizes only pass",
       [](const fs::path& dir, BundleManifest&) {
         write_file(dir / "lib/lib64/libc.so.6", "C library");
         return true;
       },
       sizes_only(), "ok"},
      {"size differs",
       [](const fs::path& dir, BundleManifest&) {
         // The listed size is 9 bytes and "a longer c library" is 18.
         write_file(dir / "lib/lib64/libc.so.6", "a longer c library");
         return true;
       },
       sizes_only(), "file size mismatch for lib/lib64/libc.so.6: expected 9, got 18"},
      {"listed hash in upper case",
       [](const fs::path&, BundleManifest& m) {
         // File hashes are compared as text, so an upper-case hash counts as a mismatch even
         // though it has the same digits. Publisher keys, below, ignore case.
         listed(m, "lib/lib64/libc.so.6").hash = upper(HASH_C_LIBRARY);
         return true;
       },
       hashing(), "hash mismatch: expected " + upper(HASH_C_LIBRARY) + " in bundle.toml, computed " + HASH_C_LIBRARY},
      {"earliest failing entry wins over later ones",
       [](const fs::path& dir, BundleManifest& m) {
         // Three faults in list order: libc second, README third, and a missing entry last. Only
         // the earliest one in list order is reported.
         write_file(dir / "lib/lib64/libc.so.6", "C library");  // listed second
         write_file(dir / "lib/share/doc/README", "READ ME");   // listed third
         m.files.push_back({"lib/zz-missing", HASH_C_LIBRARY, 1});
         return true;
       },
       hashing(), "hash mismatch: expected " + HASH_C_LIBRARY + " in bundle.toml, computed " + blake3_hex("C library")},
      {"a missing entry before a changed one",
       [](const fs::path& dir, BundleManifest& m) {
         write_file(dir / "lib/share/doc/README", "READ ME");
         // The missing entry is put first, so it is reported ahead of the README hash mismatch.
         m.files.insert(m.files.begin(), {"lib/aa-missing", HASH_C_LIBRARY, 1});
         return true;
       },
       hashing(), "file listed in bundle.toml is missing from the payload: lib/aa-missing"},
      {"unlisted files: first in byte order",
       [](const fs::path& dir, BundleManifest&) {
         // Unlisted names are compared byte by byte. "lib/share/doc/" sorts before "lib/share/zz",
         // and 'Z' (0x5A) before 'a' (0x61), so doc/Z is named first.
         write_file(dir / "lib/share/zz", "extra");
         write_file(dir / "lib/share/doc/Z", "extra");
         write_file(dir / "lib/share/doc/a", "extra");
         return true;
       },
       hashing(), "file present in payload but not listed in bundle.toml: lib/share/doc/Z"},
      {"unlisted names are reported as text with slashes",
       [](const fs::path& dir, BundleManifest&) {
         write_file(dir / "lib/share/x\\y", "extra");
         return true;
       },
       hashing(), "file present in payload but not listed in bundle.toml: lib/share/x/y"},
      {"unlisted name that is not UTF-8",
       [](const fs::path& dir, BundleManifest&) {
         // A name that is not valid UTF-8 is still reported, with the bad byte replaced in the
         // text.
         write_file(dir / "lib/share/\xff", "extra");
         return true;
       },
       hashing(), "file present in payload but not listed in bundle.toml: lib/share/\xef\xbf\xbd"},
      {"unlisted symbolic link to a directory",
       [](const fs::path& dir, BundleManifest&) {
         // A symlink to a directory is not followed. It is reported as one unlisted entry.
         fs::create_directory_symlink("lib64", dir / "lib/lib");
         return true;
       },
       hashing(), "file present in payload but not listed in bundle.toml: lib/lib"},
      {"root hash does not match the list",
       [](const fs::path&, BundleManifest& m) {
         // Every listed file is intact, so only the root hash comparison fails. The {root} token
         // is later replaced with the hash computed from the list.
         m.root_hash = std::string(64, '0');
         return true;
       },
       hashing(), "hash mismatch: expected " + std::string(64, '0') + " in bundle.toml, computed {root}"},
      {"key is not hex",
       [](const fs::path&, BundleManifest& m) {
         m.publisher_hex = "zz" + m.publisher_hex->substr(2);
         return true;
       },
       hashing(), "bundle signature field publisher_hex is malformed: Invalid character 'z' at position 0"},
      {"key has an odd digit count",
       [](const fs::path&, BundleManifest& m) {
         // Dropping one digit leaves 63 hex digits.
         m.publisher_hex->pop_back();
         return true;
       },
       hashing(), "bundle signature field publisher_hex is malformed: Odd number of digits"},
      {"key too short",
       [](const fs::path&, BundleManifest& m) {
         // 62 digits decode to 31 bytes, one short of a key.
         m.publisher_hex->resize(62);
         return true;
       },
       hashing(), "bundle signature field publisher_hex is malformed: expected 32 bytes, got 31"},
      {"key is not a usable point (the identity)",
       [](const fs::path&, BundleManifest& m) {
         // The hex and the length are valid, but the bytes are rejected as a curve point.
         m.publisher_hex = "01" + std::string(62, '0');
         return true;
       },
       hashing(), "bundle signature field publisher_hex is malformed: not a valid Ed25519 public key point"},
      {"signature too long",
       [](const fs::path&, BundleManifest& m) {
         *m.signature_hex += "00";
         return true;
       },
       hashing(), "bundle signature field signature_hex is malformed: expected 64 bytes, got 65"},
      {"signature altered",
       [](const fs::path&, BundleManifest& m) {
         (*m.signature_hex)[0] = (*m.signature_hex)[0] == '0' ? '1' : '0';
         return true;
       },
       hashing(), "bundle signature does not verify against embedded publisher"},
      {"version changed after signing",
       [](const fs::path&, BundleManifest& m) {
         // The signed digest covers the version as well as the root hash, so editing the version
         // alone breaks the signature.
         m.version = "3";
         return true;
       },
       hashing(), "bundle signature does not verify against embedded publisher"},
      {"signed by someone else than the key says",
       [b](const fs::path&, BundleManifest& m) {
         // The signature is A's while the key is B's, so the check against the embedded key fails.
         m.publisher_hex = b;
         return true;
       },
       hashing(), "bundle signature does not verify against embedded publisher"},
      {"required publisher differs", no_edit, requiring(b), "bundle publisher " + a + " does not match required " + b},
      {"required publisher in upper case", no_edit, requiring(upper(a)), "ok"},
      {"publisher_hex in upper case",
       [](const fs::path&, BundleManifest& m) {
         m.publisher_hex = upper(*m.publisher_hex);
         return true;
       },
       requiring(a), "ok"},
      {"unsigned, signature required",
       [](const fs::path&, BundleManifest& m) {
         m.publisher_hex.reset();
         m.signature_hex.reset();
         return true;
       },
       hashing(), "bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)"},
      {"unsigned, allowed",
       [](const fs::path&, BundleManifest& m) {
         m.publisher_hex.reset();
         m.signature_hex.reset();
         return true;
       },
       unsigned_allowed(), "ok"},
      {"key without signature, allowed",
       [](const fs::path&, BundleManifest& m) {
         // A key without a signature counts as unsigned. It is accepted when unsigned bundles are
         // allowed, but not once a publisher is required (next case).
         m.signature_hex.reset();
         return true;
       },
       unsigned_allowed(), "ok"},
      {"key without signature, publisher required",
       [](const fs::path&, BundleManifest& m) {
         m.signature_hex.reset();
         return true;
       },
       [a] {
         BundleVerifyOptions o = requiring(a);
         o.require_signature = false;
         return o;
       }(),
       "bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)"},
  };
}

TEST(VerifyBundle, EachCheckReportsItsFailure) {
  for (const auto& c : verify_cases()) {
    SCOPED_TRACE(c.name);
    TempDir scratch("vesk-bundle-test");
    const fs::path dir = scratch.path / "bundle";
    write_payload(dir);
    BundleManifest m = seal(dir, SEED_A);
    // Each case starts from a fresh bundle signed with SEED_A, then applies its edit before
    // verifying.
    if (c.edit(dir, m)) write_manifest(dir, m);

    std::string expected = c.expected;
    // Each token is replaced at its first occurrence only. {root} is computed from the list after
    // the edit, so it matches what verify_bundle computes.
    for (auto [token, value] :
         {std::pair<std::string, std::string>{"{dir}", dir.string()}, {"{root}", bundle_root_hash(m.files)}}) {
      if (auto at = expected.find(token); at != std::string::npos) expected.replace(at, token.size(), value);
    }
    EXPECT_EQ(verify_text(dir, c.options), expected);
  }
}

TEST(VerifyBundle, ListedPathRules) {
  const std::vector<std::string> invalid = {
      "",
      "/lib/lib64/libc.so.6",
      "lib/../lib/lib64/libc.so.6",
      "./lib/lib64/libc.so.6",
      "lib//lib64/libc.so.6",
      "lib/lib64/",
      "lib\\lib64\\libc.so.6",
      "bundle.toml",
      "lib/lib64/libc.so.6"  // the last one repeats an entry
  };
  for (const auto& path : invalid) {
    SCOPED_TRACE(path);
    TempDir scratch("vesk-bundle-test");
    write_payload(scratch.path);
    BundleManifest m = seal(scratch.path, SEED_A);
    // Each bad path is appended and the manifest is signed again. Root hash and signature are then
    // valid, so only the path rules can reject it. The last path is already listed, so it fails as
    // a repeat.
    m.files.push_back({path, HASH_C_LIBRARY, 9});
    reseal(m, SEED_A);
    write_manifest(scratch.path, m);
    EXPECT_EQ(verify_text(scratch.path, hashing()), "invalid payload path in bundle.toml: " + path);
  }
}

TEST(VerifyBundle, ManyFilesHashedInFileOrder) {
  // Enough entries for several hashing threads; two mismatches far apart.
  TempDir scratch("vesk-bundle-test");
  // Names run from f1000 to f1199, all of the same length, so text order matches number order.
  for (int i = 0; i < 200; ++i) write_file(scratch.path / ("f" + std::to_string(1000 + i)), std::to_string(i));
  BundleManifest m = seal(scratch.path, SEED_A);
  write_manifest(scratch.path, m);
  ASSERT_EQ(verify_text(scratch.path, hashing()), "ok");

  // f1150 is overwritten first, but f1040 comes earlier in the list, and the list position decides
  // which mismatch is reported.
  write_file(scratch.path / "f1150", "x");
  write_file(scratch.path / "f1040", "y");
  EXPECT_EQ(verify_text(scratch.path, hashing()),
            "hash mismatch: expected " + listed(m, "f1040").hash + " in bundle.toml, computed " + blake3_hex("y"));
}

TEST(BundleManifestText, RoundTripsThroughTheReader) {
  // The version contains quotes and a space, and the path a space and a backslash, so the writer's
  // quoting and escaping must round-trip through the reader.
  BundleManifest m{"2 \"beta\"", "x86_64", std::string(64, 'a'), {{"lib/a b\\c", std::string(64, 'b'), 7}}, 42,
                   "cd",         "ef"};
  auto back = parse_bundle_manifest(bundle_manifest_toml(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, m.version);
  EXPECT_EQ(back->files.at(0).path, "lib/a b\\c");
  EXPECT_EQ(back->files.at(0).size, 7u);
  EXPECT_EQ(back->produced_at, 42u);
  EXPECT_EQ(back->signature_hex, "ef");
}

TEST(BundleError, ProducerTexts) {
  EXPECT_EQ(BundleError::no_sources({"/a", "/b"}).message(), "no bundle sources found — checked [\"/a\", \"/b\"]");
  EXPECT_EQ(BundleError::no_host_source_table("riscv64").message(),
            "no host source table for arch riscv64 — supported: x86_64, aarch64");
  EXPECT_EQ(BundleError::io(ENOENT).message(), "i/o: No such file or directory (os error 2)");
  EXPECT_EQ(BundleError::no_data_dir().message(), "home / data-dir not resolvable — set XDG_DATA_HOME or HOME");
}

// ---------------------------------------------------------------------------
// Trust list

TEST(TrustedPublishers, ReadsKeysSkippingBlanksAndComments) {
  TempDir scratch("vesk-bundle-test");
  const fs::path file = scratch.path / "trusted.txt";
  struct Case {
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> keys;
  };
  // Surrounding spaces, tabs and \r are trimmed and key case is kept. Blank lines and lines
  // starting with #, even after spaces, are skipped. A file of only comments gives an empty list,
  // while a file that is not UTF-8 or is missing gives no list at all.
  const Case cases[] = {
      {"  ABcd  \r\n\n# a comment\n\t\n  # indented comment\nef01", std::vector<std::string>{"ABcd", "ef01"}},
      {"# only comments\n\n", std::vector<std::string>{}},
      {"ab\xff\n", std::nullopt},  // not UTF-8: no list
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(read_trusted_publishers(file), c.keys) << c.content.value_or("<missing>");
  }
}

// ---------------------------------------------------------------------------
// Resolution

TEST(UserBundleRoot, FromTheEnvironment) {
  struct Case {
    BundleRoots roots;
    std::string expected;
  };
  auto roots = [](std::optional<std::string> dir, std::optional<std::string> xdg, std::optional<std::string> home,
                  std::optional<std::string> passwd) {
    BundleRoots r;
    r.runtime_bundle_dir = std::move(dir);
    r.xdg_data_home = std::move(xdg);
    r.home = std::move(home);
    r.passwd_home = std::move(passwd);
    return r;
  };
  // runtime_bundle_dir is used as given unless it is empty. A relative XDG_DATA_HOME is ignored.
  // An empty HOME falls back to the home from the password entry, and with nothing set at all the
  // result is the no_data_dir error.
  const Case cases[] = {
      {roots("/b", "/x", "/h", "/p"), "/b"},
      {roots("", "/x", "/h", "/p"), "/x/vesk-runtime"},
      {roots(std::nullopt, "relative", "/h", "/p"), "/h/.local/share/vesk-runtime"},
      {roots(std::nullopt, "", "", "/p"), "/p/.local/share/vesk-runtime"},
      {roots(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       "home / data-dir not resolvable — set XDG_DATA_HOME or HOME"},
  };
  for (const auto& c : cases) {
    auto r = user_bundle_root(c.roots);
    EXPECT_EQ(r ? r->string() : r.error().message(), c.expected);
  }
}

// A directory whose ancestors are all root-owned and not group- or
// other-writable, for system bundles: next to this test program (the
// temporary directory is world-writable). Nothing when there is none.
std::optional<fs::path> immutable_base() {
  // Only root can make a tree owned by root, which the system bundle checks require.
  if (::geteuid() != 0) return std::nullopt;
  auto immutable = [](const fs::path& base) {
    for (fs::path p = base;; p = p.parent_path()) {
      struct stat st;
      // lstat does not follow links, so a symlink anywhere on the way fails. Mask 022 tests the
      // group- and other-write bits. The walk ends at "/", whose parent is itself.
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 022) || st.st_uid != 0) return false;
      if (p == p.parent_path()) return true;
    }
  };
  // Next to the test program when the build tree qualifies, else a root-owned
  // system directory (a build under /tmp does not: /tmp is world-writable).
  std::error_code ec;
  std::vector<fs::path> candidates;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path());
  candidates.push_back("/run");
  candidates.push_back("/root");
  for (const auto& c : candidates) {
    if (immutable(c)) return c;
  }
  return std::nullopt;
}

// Scratch roots for one resolution: user root, system root, trust file.
struct Roots {
  TempDir user_scratch{"vesk-bundle-test"};
  // The system root sits under the immutable base only when one is given; otherwise both roots
  // share the user scratch directory.
  std::optional<TempDir> system_scratch;
  BundleRoots roots;

  explicit Roots(const std::optional<fs::path>& system_base = std::nullopt) {
    if (system_base) system_scratch.emplace("vesk-bundle-test", *system_base);
    roots.runtime_bundle_dir = (user_scratch.path / "user").string();
    // Without a base the system root sits in the world-writable temporary tree, so it would never
    // pass the immutability check.
    roots.system_root = system_base ? system_scratch->path / "system" : user_scratch.path / "system";
    roots.trusted_publishers_file = (user_scratch.path / "trusted.txt").string();
  }
  fs::path user(const std::string& v = "2") const { return fs::path(*roots.runtime_bundle_dir) / v; }
  fs::path system(const std::string& v = "2") const { return roots.system_root / v; }
  void trust(const std::vector<std::string>& keys) const {
    // The leading comment line checks that the reader skips comments in a real trust file.
    std::string text = "# trusted runtime publishers\n";
    for (const auto& k : keys) text += k + "\n";
    write_file(*roots.trusted_publishers_file, text);
  }
};

// Writes a payload at `dir` and its manifest, signed with `seed`.
BundleManifest make_bundle(const fs::path& dir, const std::optional<Seed>& seed) {
  write_payload(dir);
  BundleManifest m = seal(dir, seed);
  write_manifest(dir, m);
  return m;
}

package::Manifest manifest_with(std::optional<std::string> runtime) {
  package::Manifest m;
  m.id = "org.example.App";
  m.runtime = std::move(runtime);
  return m;
}

// "ok <dir> <version>", "none", or the launch error's text.
std::string resolve_text(const package::Manifest& manifest, const LaunchRequest& request, const BundleRoots& roots) {
  auto r = resolve_runtime_bundle(manifest, request, roots);
  if (!r) return r.error().message();
  if (!*r) return "none";
  return "ok " + (*r)->dir.string() + " " + (*r)->version;
}

std::string bad_signature(const fs::path& dir, const std::string& reason) {
  return LaunchError::runtime_bad_signature(dir, reason).message();
}

TEST(ResolveRuntimeBundle, NoRuntimeAndMalformedRuntime) {
  Roots r;
  EXPECT_EQ(resolve_text(manifest_with(std::nullopt), {}, r.roots), "none");
  // A runtime named without a "/version" part is rejected as malformed before any bundle is
  // searched for.
  EXPECT_EQ(resolve_text(manifest_with("vesk-runtime"), {}, r.roots),
            LaunchError::runtime_malformed("vesk-runtime").message());
}

TEST(ResolveRuntimeBundle, UserBundleComesBeforeTheSystemBundle) {
  Roots r;
  make_bundle(r.user(), SEED_A);
  make_bundle(r.system(), SEED_A);
  // Both bundles are valid. The user one is found first.
  EXPECT_EQ(resolve_text(manifest_with("vesk-runtime/2"), {}, r.roots), "ok " + r.user().string() + " 2");

  // The user bundle is hashed, and its failure is final: no fall-back to the system bundle.
  write_file(r.user() / "lib/lib64/libc.so.6", "C library");
  EXPECT_THAT(resolve_text(manifest_with("vesk-runtime/2"), {}, r.roots),
              HasSubstr("runtime bundle at " + r.user().string() + " failed signature check: hash mismatch"));
}

TEST(ResolveRuntimeBundle, MissingRuntime) {
  Roots r;
  const auto manifest = manifest_with("vesk-runtime/2");
  // The error lists both candidate directories, the user one first.
  EXPECT_EQ(resolve_text(manifest, {}, r.roots),
            LaunchError::runtime_not_found("vesk-runtime/2", {r.user(), r.system()}).message());

  testing_support::LogCapture log;
  const auto& lines = log.lines;
  LaunchRequest request;
  request.allow_missing_runtime = true;
  request.minimal_libs = true;
  // Both flags are set, the bundle is skipped with result "none", and one warning naming both
  // flags is logged.
  EXPECT_EQ(resolve_text(manifest, request, r.roots), "none");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN launcher::run: manifest declares runtime `vesk-runtime/2` but no bundle "
                                  "found; continuing with --minimal-libs=true (allow_missing_runtime=on)"));
}

TEST(ResolveRuntimeBundle, OverrideIsCheckedAsAUserBundle) {
  Roots r;
  const fs::path dir = r.user_scratch.path / "elsewhere";
  make_bundle(dir, SEED_A);
  LaunchRequest request;
  request.runtime_override = dir;
  // The reported version comes from the manifest's runtime, 7, not from the bundle's own version
  // 2. With no version to take from the manifest it is 1, and the override is used all the same.
  EXPECT_EQ(resolve_text(manifest_with("vesk-runtime/7"), request, r.roots), "ok " + dir.string() + " 7");
  EXPECT_EQ(resolve_text(manifest_with(std::nullopt), request, r.roots), "ok " + dir.string() + " 1");
  EXPECT_EQ(resolve_text(manifest_with("unversioned"), request, r.roots), "ok " + dir.string() + " 1");
  write_file(dir / "lib/lib64/libc.so.6", "C library");
  // The override is hashed like a user bundle, so a same-size content change is caught.
  EXPECT_THAT(resolve_text(manifest_with("vesk-runtime/7"), request, r.roots), HasSubstr("hash mismatch"));
}

TEST(ResolveRuntimeBundle, SignaturePublisherAndTrustList) {
  const std::string a = publisher_of(SEED_A), b = publisher_of(SEED_B), c = publisher_of(SEED_C);
  const std::string unsigned_text = "unsigned";
  struct Case {
    const char* name;
    std::optional<Seed> signer;
    bool only_key = false;  // keep publisher_hex, drop signature_hex
    std::vector<std::string> trusted;
    bool allow_unsigned = false;
    std::optional<std::string> require;
    std::string expected;  // "ok", "unsigned", or the bad-signature reason
  };
  const Case cases[] = {
      {"signed, no list", SEED_A, false, {}, false, std::nullopt, "ok"},
      {"unsigned", std::nullopt, false, {}, false, std::nullopt, unsigned_text},
      {"unsigned, allowed", std::nullopt, false, {}, true, std::nullopt, "ok"},
      {"key only, allowed", SEED_A, true, {}, true, std::nullopt, "ok"},
      {"key only, allowed, publisher required", SEED_A, true, {}, true, a, unsigned_text},
      {"required publisher differs",
       SEED_A,
       false,
       {},
       false,
       b,
       "bundle publisher " + a + " does not match required " + b},
      {"one trusted key is required in verification",
       SEED_B,
       false,
       {a},
       false,
       std::nullopt,
       "bundle publisher " + b + " does not match required " + a},
      {"one trusted key, upper case", SEED_A, false, {upper(a)}, false, std::nullopt, "ok"},
      {"two trusted keys, signer not among them",
       SEED_B,
       false,
       {a, c},
       false,
       std::nullopt,
       "publisher " + b + " not in trust list"},
      {"two trusted keys, signer among them", SEED_C, false, {a, c}, false, std::nullopt, "ok"},
      {"two trusted keys, unsigned but allowed",
       std::nullopt,
       false,
       {a, c},
       true,
       std::nullopt,
       "publisher <none> not in trust list"},
      {"two trusted keys, key only, allowed",
       SEED_A,
       true,
       {a, c},
       true,
       std::nullopt,
       "publisher <none> not in trust list"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Roots r;
    write_payload(r.user());
    BundleManifest m = seal(r.user(), t.signer);
    if (t.only_key) m.signature_hex.reset();
    write_manifest(r.user(), m);
    if (!t.trusted.empty()) r.trust(t.trusted);
    LaunchRequest request;
    request.allow_unsigned_runtime = t.allow_unsigned;
    request.require_runtime_publisher = t.require;

    // "ok" and "unsigned" expand to their full texts; any other expected value is a reason wrapped
    // as a bad-signature error for the user bundle.
    std::string expected = t.expected == "ok"            ? "ok " + r.user().string() + " 2"
                           : t.expected == unsigned_text ? LaunchError::runtime_unsigned(r.user()).message()
                                                         : bad_signature(r.user(), t.expected);
    EXPECT_EQ(resolve_text(manifest_with("vesk-runtime/2"), request, r.roots), expected);
  }
}

TEST(ResolveRuntimeBundle, TrustListMatchesUpperCasePublisher) {
  Roots r;
  write_payload(r.user());
  BundleManifest m = seal(r.user(), SEED_A);
  // The bundle's key is stored in upper case while the trust list holds the same key as
  // publisher_of returns it. The match still succeeds.
  m.publisher_hex = upper(*m.publisher_hex);
  write_manifest(r.user(), m);
  r.trust({publisher_of(SEED_B), publisher_of(SEED_A)});
  EXPECT_EQ(resolve_text(manifest_with("vesk-runtime/2"), {}, r.roots), "ok " + r.user().string() + " 2");
}

TEST(ResolveRuntimeBundle, SystemBundleIsCheckedBySizeAndForImmutability) {
  auto base = immutable_base();
  if (!base) GTEST_SKIP() << "needs root and a root-owned, non-writable directory above the test program";
  const std::string immutable_failure = "i/o: system runtime is not an immutable root-owned tree";

  struct Case {
    const char* name;
    bool user_root_is_system_root;  // VESK_RUNTIME_BUNDLE_DIR names the system root
    std::function<void(const fs::path& dir)> edit;
    std::string expected;  // "ok" or the bad-signature reason
  };
  // System bundles are checked by size only. A same-size change passes, even when the bundle is
  // reached through a user root that points at the system root. Any group- or other-writable file,
  // directory or bundle.toml, a writable system root, or a file not owned by root fails.
  const Case cases[] = {
      {"intact", false, [](const fs::path&) {}, "ok"},
      {"intact, found through VESK_RUNTIME_BUNDLE_DIR", true, [](const fs::path&) {}, "ok"},
      {"content changed, size kept", true,
       [](const fs::path& dir) { write_file(dir / "lib/lib64/libc.so.6", "C library"); }, "ok"},
      {"size changed", false,
       [](const fs::path& dir) { write_file(dir / "lib/lib64/libc.so.6", "c library, patched"); },
       "file size mismatch for lib/lib64/libc.so.6: expected 9, got 18"},
      {"group-writable payload file", true,
       [](const fs::path& dir) { ::chmod((dir / "lib/lib64/libc.so.6").c_str(), 0664); }, immutable_failure},
      {"other-writable directory between file and bundle", false,
       [](const fs::path& dir) { ::chmod((dir / "lib/share").c_str(), 0757); }, immutable_failure},
      {"writable bundle.toml", false, [](const fs::path& dir) { ::chmod((dir / "bundle.toml").c_str(), 0666); },
       immutable_failure},
      {"writable system root", false, [](const fs::path& dir) { ::chmod(dir.parent_path().c_str(), 0775); },
       immutable_failure},
      {"not owned by root", false,
       [](const fs::path& dir) { ASSERT_EQ(::lchown((dir / "lib/lib64/libc.so.6").c_str(), 1, 1), 0); },
       immutable_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Roots r(*base);
    // Pointing the user root at the system root still gets system treatment, as the sizes-only row
    // below shows.
    if (c.user_root_is_system_root) r.roots.runtime_bundle_dir = r.roots.system_root.string();
    fs::create_directories(r.roots.system_root);
    ::chmod(r.roots.system_root.c_str(), 0755);
    make_bundle(r.system(), SEED_A);
    c.edit(r.system());
    std::string expected =
        c.expected == "ok" ? "ok " + r.system().string() + " 2" : bad_signature(r.system(), c.expected);
    EXPECT_EQ(resolve_text(manifest_with("vesk-runtime/2"), {}, r.roots), expected);
  }
}

// Known answers for the digest a publisher signs, computed with b3sum over
// the 22-byte label ("vesk-runtime-bundle-1" and a zero byte), the version
// and the root hash. Signer and verifier share the label, so a round trip
// alone would not notice a changed label.
TEST(BundleSigningDigest, KnownAnswers) {
  std::string ab;
  // Thirty-two "ab" pairs make a root hash of 64 hex digits.
  for (int i = 0; i < 32; ++i) ab += "ab";
  const struct {
    std::string version;
    std::string root_hash;
    const char* digest;
  } cases[] = {
      {"1.2.3", ab, "73ebc7d9122f7c7b6da26b0cf541844ed256fa7936a4feae3190ee41d626719f"},
      {"", "", "af2771ac23769f9e4b0ee667cca5a2a388b98e27812e23c73442d842f1be8f95"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(bundle_signing_digest(c.version, c.root_hash)), c.digest) << c.version;
  }
}

// bundle.toml goes through the same guarded TOML reader as the manifest.
TEST(BundleManifestText, DeepKeysAreAnError) {
  std::string text = "version = \"1\"\nx";
  // The key gets 160,001 dotted components, far more than the 64 the error allows, and the reader
  // must reject it with an error.
  for (int i = 0; i < 160'000; ++i) text += ".a";
  text += " = 1\n";
  auto parsed = parse_bundle_manifest(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "key or table header of more than 64 components at line 2");
}

}  // namespace
}  // namespace vesk::runtime
