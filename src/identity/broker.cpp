/*
 * Runs the signing broker of one launch. start_identity_broker chooses an identity path, secures
 * it when it is a store record, loads the key, makes a socket pair, duplicates the broker's end as
 * a control descriptor and starts a thread that runs run_broker_loop on that end. serve reads
 * 5-byte headers (operation byte, big-endian length) and their payloads, and answers describe and
 * sign requests with frames of the same shape until end of stream or an error. BrokerHandle owns
 * the thread, the app's end and the control descriptor. Its stop closes the app's end, shuts the
 * control descriptor down and joins the thread; the shutdown is what ends serve's blocking read.
 */
#include "identity/broker.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "common/byte_order.hpp"
#include "common/fd_io.hpp"
#include "common/sys_error.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "identity/secure.hpp"
#include "identity/store.hpp"

namespace vesk::identity {

namespace fs = std::filesystem;

namespace {

// Sent as the failure payload for any request the loop does not recognise, including a describe
// that carries a payload.
constexpr std::string_view UNSUPPORTED = "unsupported identity broker operation";

// The outcome of reading a whole buffer: complete, or end of stream first.
enum class Read { Complete, EndOfStream };

// Maps the exact receive onto three outcomes: the buffer was filled, end of stream came before it
// was filled, or an I/O error occurred.
std::expected<Read, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
  auto r = recv_exact(fd, out);
  if (r) return Read::Complete;
  if (r.error().kind == FdError::Kind::EndOfStream) return Read::EndOfStream;
  return std::unexpected(IoError::from_errno(r.error().err));
}

std::expected<void, IoError> send_bytes(int fd, std::span<const std::uint8_t> bytes) {
  auto r = send_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!r) return std::unexpected(IoError::from_errno(r.error().err));
  return {};
}

// The limit matches the one serve enforces on requests and keeps the length within 32 bits; a
// 64-byte signature gets the header {status, 0, 0, 0, 64}.
std::expected<void, IoError> respond(int fd, std::uint8_t status, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_BROKER_FRAME)
    return std::unexpected(IoError(IoKind::InvalidInput, "broker frame too large"));
  const auto n = static_cast<std::uint32_t>(payload.size());
  const auto length = be32_bytes(n);
  const std::uint8_t header[5] = {status, length[0], length[1], length[2], length[3]};
  // If the header send fails, the function returns before any payload is sent.
  if (auto ok = send_bytes(fd, header); !ok) return ok;
  return send_bytes(fd, payload);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Handles one request per iteration and answers it before reading the next, so responses come back
// in request order.
std::expected<void, IoError> serve(int fd, const SigningIdentity& identity) {
  while (true) {
    std::uint8_t header[5];
    auto head = read_exact(fd, header);
    if (!head) return std::unexpected(head.error());
    // End of stream at a frame boundary means the peer closed, which is a clean end.
    if (*head == Read::EndOfStream) return {};
    const std::uint32_t length = load_be32(header + 1);
    // Checked before the vector is allocated, so a length above the limit cannot force a large
    // allocation; it ends the loop with an error.
    if (length > MAX_BROKER_FRAME) return std::unexpected(IoError(IoKind::InvalidData, "broker frame too large"));
    std::vector<std::uint8_t> payload(length);
    auto body = read_exact(fd, payload);
    if (!body) return std::unexpected(body.error());
    // End of stream inside a payload also ends the loop without an error.
    if (*body == Read::EndOfStream) return {};

    std::expected<void, IoError> sent;
    // Describe is accepted only with an empty payload; with any payload the request gets the
    // unsupported reply.
    if (header[0] == BROKER_DESCRIBE && length == 0) {
      sent = respond(fd, BROKER_STATUS_OK, as_bytes(describe_json(identity)));
    } else if (header[0] == BROKER_SIGN) {
      auto signature = sign_message(identity, payload);
      if (signature) {
        sent = respond(fd, BROKER_STATUS_OK, *signature);
      } else if (identity.holds_single_device_key()) {
        // The primitive cannot fail for a loaded key: stop serving.
        return std::unexpected(signature.error());
      } else {
        sent = respond(fd, BROKER_STATUS_FAILED, as_bytes(signature.error().message()));
      }
    } else {
      sent = respond(fd, BROKER_STATUS_FAILED, as_bytes(UNSUPPORTED));
    }
    if (!sent) return sent;
  }
}

}  // namespace

// Takes the socket and the identity by value, so both are owned by the broker thread.
std::expected<void, IoError> run_broker_loop(UniqueFd socket, SigningIdentity identity) {
  auto result = serve(socket.get(), identity);
  // The launcher's control descriptor refers to the same socket: without a
  // shutdown, closing our end would not give the app end of stream.
  ::shutdown(socket.get(), SHUT_RDWR);
  // reset closes only this descriptor; the control duplicate stays open until stop closes it.
  socket.reset();
  return result;
}

// ---------------------------------------------------------------- handle

BrokerHandle::BrokerHandle(std::thread thread, UniqueFd app_fd, UniqueFd control_fd, fs::path identity_path)
    : thread_(std::move(thread)),
      app_fd_(std::move(app_fd)),
      control_fd_(std::move(control_fd)),
      identity_path_(std::move(identity_path)) {}

// Stops the current broker before taking over the other's, because assigning to a joinable
// std::thread calls std::terminate.
BrokerHandle& BrokerHandle::operator=(BrokerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    app_fd_ = std::move(other.app_fd_);
    control_fd_ = std::move(other.control_fd_);
    identity_path_ = std::move(other.identity_path_);
  }
  return *this;
}

BrokerHandle::~BrokerHandle() {
  stop();
}

// The shutdown gives the broker's recv end of stream even while another process still holds the
// app's end, so the join cannot hang. A second call finds every member empty and does nothing.
void BrokerHandle::stop() noexcept {
  // The app's end first: if the sandbox never got it, the broker must not
  // wait on a peer that can never speak.
  app_fd_.reset();
  if (control_fd_) {
    ::shutdown(control_fd_.get(), SHUT_RDWR);
    control_fd_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- launch step

namespace {

// The id of a store record at `path` under `root`: its parent is the root,
// its name `<stem>.json` with a UTF-8 stem, and `<root>/<stem>.json` is the
// path itself.
std::optional<std::string> store_record_id(const fs::path& root, const fs::path& path) {
  // Rejects paths outside the store's top level and names without the .json extension.
  if (path.parent_path() != root || path.extension() != ".json") return std::nullopt;
  const std::string stem = path.stem().native();
  // Rebuilding the path with record_path rejects stems that the store would map to a different
  // path, so only paths the store itself produces count as records.
  if (!is_valid_utf8(stem) || record_path(root, stem) != path) return std::nullopt;
  return stem;
}

}  // namespace

// Read-only participation wins over an explicit identity; with neither an explicit identity nor a
// store root the result is empty.
std::optional<fs::path> broker_identity(const BrokerLaunch& launch) {
  if (launch.read_only) return std::nullopt;
  std::optional<fs::path> identity_path = launch.explicit_identity;
  if (!identity_path && launch.store_root) identity_path = active_record_path(*launch.store_root);
  return identity_path;
}

std::expected<BrokerHandle, std::string> start_identity_broker(const BrokerLaunch& launch) {
  std::optional<fs::path> identity_path = broker_identity(launch);
  if (!identity_path) return BrokerHandle{};

  // Only a path that is a record of the resolved store is secured; an explicit path elsewhere is
  // loaded as it is.
  if (launch.store_root) {
    if (auto id = store_record_id(*launch.store_root, *identity_path)) {
      auto secured = secure_identity(*launch.store_root, *id, launch.path_value);
      if (!secured) return std::unexpected(secured.error().message());
    }
  }

  auto identity = load_signing_identity(*identity_path, launch.path_value);
  if (!identity) return std::unexpected("service connection failed: " + build_error_text(identity.error()));

  auto pair = socket_pair();
  if (!pair) return std::unexpected(pair.error().message());
  UniqueFd broker_end = std::move(pair->first), app_end = std::move(pair->second);
  // F_DUPFD_CLOEXEC with a minimum of 3 gives a duplicate that is closed on exec and never takes
  // descriptor 0, 1 or 2.
  UniqueFd control(::fcntl(broker_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!control) return std::unexpected(sys_error_text(errno));

  std::thread thread;
  try {
    thread =
        std::thread([socket = std::move(broker_end), id = std::move(*identity), on_error = launch.on_error]() mutable {
          auto ended = run_broker_loop(std::move(socket), std::move(id));
          if (!ended && on_error) on_error(ended.error());
        });
  } catch (const std::system_error& e) {
    // If thread creation throws, the descriptors are closed by their owners on return and there is
    // no thread to join.
    return std::unexpected(sys_error_text(e.code().value()));
  }
  // Named before the handle is returned; the kernel keeps 15 bytes of it.
  ::pthread_setname_np(thread.native_handle(), std::string(BROKER_THREAD_NAME).substr(0, 15).c_str());
  return BrokerHandle(std::move(thread), std::move(app_end), std::move(control), std::move(*identity_path));
}

}  // namespace vesk::identity
