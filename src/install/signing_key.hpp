// The local publisher key that signs runtime bundles: an Ed25519 seed kept
// as 64 hexadecimal digits in a private file (mode 0600, owned by the user
// who signs, in a 0700 directory for a user). It is created on first use,
// read only through the private-file rule (no link followed, a regular file
// of ours, no permission bit for group or others), never printed and never
// put into a message; the seed is wiped when its owner goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "install/install_error.hpp"

namespace vesk::install {

class PublisherKey {
 public:
  PublisherKey() = default;
  PublisherKey(const PublisherKey&) = delete;
  PublisherKey& operator=(const PublisherKey&) = delete;
  PublisherKey(PublisherKey&& other) noexcept;
  PublisherKey& operator=(PublisherKey&&) = delete;
  ~PublisherKey();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  // The public key, 64 lower-case hex digits.
  const std::string& public_hex() const { return public_hex_; }

  // Whether a directory made for a new key is the signer's alone (a user's
  // config directory) or shared (/etc/vesk, which also holds the trust list
  // every user's launcher reads).
  enum class KeyDir { Private, Shared };

  // The key in the file at `path`, created when missing, with its directory
  // (mode 0700 when Private, 0755 when Shared) when that is missing too.
  static std::expected<PublisherKey, InstallError> load_or_create(const std::filesystem::path& path,
                                                                  KeyDir dir = KeyDir::Private);

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::string public_hex_;
};

}  // namespace vesk::install
