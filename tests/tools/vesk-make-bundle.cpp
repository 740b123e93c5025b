// vesk-make-bundle: writes DIR/bundle.toml for the payload files present in
// DIR (hashes, sizes, root hash) and optionally signs it with an Ed25519 seed.
// Prints the publisher key (64 hex digits) on standard output when signing.
//
//   vesk-make-bundle DIR --version V [--arch A] [--produced-at N] [--seed-hex HEX64]
//
// produced_at defaults to SOURCE_DATE_EPOCH when set, else the current time;
// arch defaults to this machine's.
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "launcher/runtime/bundle_writer.hpp"

namespace {

int usage() {
  std::fputs("usage: vesk-make-bundle DIR --version V [--arch A] [--produced-at N] [--seed-hex HEX64]\n", stderr);
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "vesk-make-bundle: %s\n", text.c_str());
  return 1;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::runtime;
  std::optional<std::string> dir, version, arch, produced_at, seed_hex;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--version")
      ok = value(version);
    else if (arg == "--arch")
      ok = value(arch);
    else if (arg == "--produced-at")
      ok = value(produced_at);
    else if (arg == "--seed-hex")
      ok = value(seed_hex);
    else if (!arg.starts_with("--") && !dir)
      dir = std::string(arg);
    else
      ok = false;
    if (!ok) return usage();
  }
  if (!dir || !version) return usage();

  std::uint64_t when = static_cast<std::uint64_t>(std::time(nullptr));
  if (produced_at) {
    auto v = parse_u64(*produced_at);
    if (!v) return fail("--produced-at must be an unsigned number: " + *produced_at);
    when = *v;
  } else if (auto epoch = vesk::env::raw("SOURCE_DATE_EPOCH")) {
    auto v = parse_u64(*epoch);
    if (!v) return fail(BundleError::bad_source_date_epoch(*epoch).message());
    when = *v;
  }
  if (!arch) {
    auto host = host_bundle_arch();
    if (!host) return fail(host.error().message());
    arch = *host;
  }

  auto manifest = make_bundle_manifest(*dir, *version, *arch, when);
  if (!manifest) return fail(manifest.error().message());
  if (seed_hex) {
    std::array<std::uint8_t, 32> seed{};
    if (auto r = vesk::hex_decode_into(*seed_hex, seed); !r) {
      return fail(BundleError::identity_file_format("seed: " + r.error().message()).message());
    }
    if (auto r = sign_bundle_manifest(*manifest, seed); !r) return fail(r.error().message());
  }
  if (auto r = write_bundle_manifest(*dir, *manifest); !r) return fail(r.error().message());
  if (manifest->publisher_hex) std::printf("%s\n", manifest->publisher_hex->c_str());
  return 0;
}
