// The identity signing broker: lets a sandboxed app sign as the user without
// ever holding the user's key.
//
// For an authored launch the launcher loads the identity into memory, makes
// a connected pair of Unix stream sockets, and serves the app on one end from
// a thread of its own ("vesk-identity-broker"); the other end goes into the
// sandbox. The app sends request frames (operation byte,
// 4-byte big-endian length, payload) and gets response frames (status byte,
// length, payload): describe returns the public description as compact
// JSON, sign returns a 64-byte Ed25519 signature. Nothing secret crosses
// the socket.
//
// The launcher keeps a duplicate of the broker's end (the control
// descriptor). Shutting that down ends the broker's blocking read even when
// a descendant of the app still holds its end; the BrokerHandle does
// this and joins the thread when it is stopped or dropped. When the broker
// ends by itself (bad frame, send error) it shuts its end down before
// closing it, so the app reads end of stream instead of waiting for ever on
// a socket the control descriptor keeps alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"
#include "identity/signing_identity.hpp"

namespace vesk::identity {

inline constexpr std::size_t MAX_BROKER_FRAME = 4'194'304;
// The thread's name. The kernel keeps 15 bytes of it ("vesk-identity-b").
inline constexpr const char* BROKER_THREAD_NAME = "vesk-identity-broker";
inline constexpr std::uint8_t BROKER_DESCRIBE = 1;
inline constexpr std::uint8_t BROKER_SIGN = 2;
inline constexpr std::uint8_t BROKER_STATUS_OK = 0;
inline constexpr std::uint8_t BROKER_STATUS_FAILED = 1;

// Serves requests on `socket` with `identity` until the peer closes, a frame
// is invalid or a send fails; then shuts the socket down and closes it. A
// clean end (end of stream) returns success.
std::expected<void, IoError> run_broker_loop(UniqueFd socket, SigningIdentity identity);

// The broker of one launch. Empty (no thread, no descriptors) when no broker
// runs. Dropping it stops the broker.
class BrokerHandle {
 public:
  BrokerHandle() = default;
  BrokerHandle(std::thread thread, UniqueFd app_fd, UniqueFd control_fd, std::filesystem::path identity_path);
  BrokerHandle(BrokerHandle&&) noexcept = default;
  BrokerHandle& operator=(BrokerHandle&& other) noexcept;
  ~BrokerHandle();

  bool running() const noexcept { return thread_.joinable(); }
  // The app's end, for the sandbox; the caller closes it once the sandbox is
  // spawned.
  UniqueFd& app_fd() noexcept { return app_fd_; }
  const std::optional<std::filesystem::path>& identity_path() const noexcept { return identity_path_; }

  // Shuts the control descriptor down in both directions, closes it and
  // joins the thread. Idempotent.
  void stop() noexcept;

 private:
  std::thread thread_;
  UniqueFd app_fd_;
  UniqueFd control_fd_;
  std::optional<std::filesystem::path> identity_path_;
};

// Stops the broker after the sandboxed process has exited (BrokerHandle::stop).
inline void stop_identity_broker(BrokerHandle& broker) noexcept {
  broker.stop();
}

// What the launch step needs to know.
struct BrokerLaunch {
  std::optional<std::filesystem::path> explicit_identity;  // --identity
  bool read_only = false;                                  // read-only participation
  std::optional<std::filesystem::path> store_root;         // when it resolves
  std::optional<std::string> path_value;                   // PATH, for secret-tool
  // Called on the broker's thread when the loop ends with an error (a clean
  // end is not reported); the library itself logs nothing.
  std::function<void(const IoError&)> on_error{};
};

// The identity a broker would serve: the explicit one, else the store's
// active one; nothing when there is none or participation is read-only.
// Looks at the store, changes nothing.
std::optional<std::filesystem::path> broker_identity(const BrokerLaunch& launch);

// The launch step: picks the identity (the explicit one, else the store's
// active one), secures it when it is a store record, loads it, and starts
// the broker. No identity or read-only participation gives an empty handle.
// The error is the reason a launch is refused.
[[nodiscard]] std::expected<BrokerHandle, std::string> start_identity_broker(const BrokerLaunch& launch);

}  // namespace vesk::identity
