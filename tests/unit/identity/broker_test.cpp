// The signing broker over a real socket pair: frames, describe and sign,
// failure responses, frame limits, end of stream while the launcher's
// control descriptor is still open, and the launch step with its handle.
#include "identity/broker.hpp"

#include <dirent.h>
#include <sys/socket.h>

#include <thread>

#include "../log_capture.hpp"
#include "identity/store.hpp"
#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// The broker's answer to one frame. `status` starts at 0xff, a value none of these tests expect,
// so a Response that was never filled can't pass as 0 or 1.
struct Response {
  std::uint8_t status = 0xff;
  std::vector<std::uint8_t> payload;
  std::string text() const { return {payload.begin(), payload.end()}; }
};

// Writes one request frame: the operation byte, then a 4-byte big-endian length, then the payload.
// `announced` is kept apart from the payload size so tests can send a length that lies, either too
// large or longer than the bytes that follow. A length of 300 is sent as 00 00 01 2c.
void send_frame(int fd, std::uint8_t op, std::span<const std::uint8_t> payload, std::uint32_t announced) {
  std::vector<std::uint8_t> frame = {op, static_cast<std::uint8_t>(announced >> 24),
                                     static_cast<std::uint8_t>(announced >> 16),
                                     static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE and
    // ending the test process.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    // ASSERT_GT can only return from this void helper, so a failed send stops the frame, and the
    // caller carries on and fails at its own checks.
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Loops until all `n` bytes have arrived, since a stream socket may hand over fewer bytes per
// call. It returns false on end of stream or on an error.
bool recv_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The next response, or nothing at end of stream.
std::optional<Response> request(int fd, std::uint8_t op, std::span<const std::uint8_t> payload) {
  send_frame(fd, op, payload, static_cast<std::uint32_t>(payload.size()));
  std::uint8_t header[5];
  if (!recv_exact(fd, header, 5)) return std::nullopt;
  Response r;
  r.status = header[0];
  // The response header mirrors the request header: a status byte, then a 4-byte big-endian
  // payload length. The top byte is widened to size_t before the shift; promoted to int, a byte of
  // 0x80 or more shifted by 24 would not fit.
  r.payload.resize((std::size_t{header[1]} << 24) | (header[2] << 16) | (header[3] << 8) | header[4]);
  if (!recv_exact(fd, r.payload.data(), r.payload.size())) return std::nullopt;
  return r;
}

// End of stream on `fd`. A generous receive timeout turns a broker that
// never lets go into a failure instead of a hung test.
bool at_end_of_stream(int fd) {
  // Thirty seconds, and no data arriving in that time, makes recv return -1, so the check fails. A
  // data byte arriving also fails it. Only an orderly end of stream, recv returning 0, passes.
  const timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) == 0;
}

// A broker loop on one end of a socket pair; `app` is the other end, and
// `control` a duplicate of the broker's end like the launcher keeps.
class Loop : public ::testing::Test {
 protected:
  // Seed 21 fills all 32 seed bytes with 21, so every run signs with the same key pair.
  Seeded key = seeded(21);
  // `app` is the client end. `control` is a second descriptor for the broker's own socket, so the
  // socket stays open even after the broker closes the descriptor it was given.
  UniqueFd app, control;
  std::thread thread;
  // Written by the broker thread when its loop returns. Read it only after `thread.join()`, or the
  // read races with that write.
  std::optional<std::expected<void, IoError>> result;

  void start(SigningIdentity identity) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    app.reset(pair[1]);
    // Duplicated at descriptor 3 or above with close-on-exec. The original `pair[0]` moves into
    // the broker thread, which owns it from here on.
    control.reset(::fcntl(pair[0], F_DUPFD_CLOEXEC, 3));
    // The lambda is mutable so `fd` and `id` can be moved out of its captures into
    // run_broker_loop.
    thread = std::thread([this, fd = UniqueFd(pair[0]), id = std::move(identity)]() mutable {
      result = run_broker_loop(std::move(fd), std::move(id));
    });
  }
  void start_single_device() {
    auto id = build_signing_identity(single_device_record(key), key.seed);
    ASSERT_TRUE(id);
    start(std::move(*id));
  }
  void TearDown() override {
    // Shutting down the socket through `control` ends the broker's blocking read even when the
    // test keeps `app` open. Without it, join could wait forever.
    if (control) ::shutdown(control.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

TEST_F(Loop, DescribeAndSign) {
  start_single_device();
  // Describe takes an empty payload. The answer is JSON built from the record made by
  // single_device_record.
  auto described = request(app.get(), BROKER_DESCRIBE, {});
  ASSERT_TRUE(described);
  EXPECT_EQ(described->status, 0);
  EXPECT_THAT(described->text(), ::testing::StartsWith("{\"display_name\":\"Alice\",\"avatar_color\":[12,34,56],"));
  EXPECT_THAT(described->text(), ::testing::EndsWith(",\"single_device\":true}"));

  // The empty message is signed too, so a zero-length payload is a valid sign request.
  for (const std::string& message : {std::string("sign me"), std::string()}) {
    auto signed_ = request(app.get(), BROKER_SIGN, bytes_of(message));
    ASSERT_TRUE(signed_);
    EXPECT_EQ(signed_->status, 0);
    // A detached Ed25519 signature is 64 bytes. It is checked with libsodium against the seeded
    // public key.
    ASSERT_EQ(signed_->payload.size(), 64u);
    EXPECT_EQ(
        crypto_sign_verify_detached(signed_->payload.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.public_key.data()),
        0)
        << "message '" << message << "'";
  }
}

TEST_F(Loop, UnsupportedOperationsKeepTheConnection) {
  start_single_device();
  // Three requests are refused: an unknown operation code 7, describe with a payload it doesn't
  // take, and operation 0.
  for (auto [op, payload] : {std::pair<std::uint8_t, std::string>{7, ""}, {BROKER_DESCRIBE, "x"}, {0, ""}}) {
    auto r = request(app.get(), op, bytes_of(payload));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->text(), "unsupported identity broker operation");
    // 37 is the length of the error text, so the length header matches the message with no
    // terminator.
    EXPECT_EQ(r->payload.size(), 37u);
  }
  // After three refusals the same connection still answers describe, so refusals don't close it.
  EXPECT_EQ(request(app.get(), BROKER_DESCRIBE, {})->status, 0);
}

TEST_F(Loop, RefusalsAreResponses) {
  const FrostSet set = make_frost_set(3);
  auto r = threshold_record(set, 0);
  // A threshold identity is built from participant 0's envelope. Signing alone is refused because
  // it needs a quorum, but the identity still describes itself.
  auto id = build_signing_identity(r, r.threshold_identity.secret_bytes.span());
  ASSERT_TRUE(id);
  start(std::move(*id));
  auto refused = request(app.get(), BROKER_SIGN, bytes_of("m"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->text(), "threshold signature requires a confirmed broker quorum");
  EXPECT_THAT(request(app.get(), BROKER_DESCRIBE, {})->text(), ::testing::EndsWith("\"single_device\":false}"));
}

TEST_F(Loop, LargestFrameIsServed) {
  start_single_device();
  // A payload of exactly MAX_BROKER_FRAME bytes is the largest one accepted and must still be
  // signed.
  std::vector<std::uint8_t> big(MAX_BROKER_FRAME, 0x42);
  auto r = request(app.get(), BROKER_SIGN, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(crypto_sign_verify_detached(r->payload.data(), big.data(), big.size(), key.public_key.data()), 0);
}

// One byte over the limit ends the connection without a response, and the
// app sees end of stream although the control descriptor still refers to
// the broker's socket.
TEST_F(Loop, OversizedFrameEndsTheStream) {
  start_single_device();
  // Only the header is sent. The broker rejects the frame from its announced length alone, without
  // waiting for a payload.
  send_frame(app.get(), BROKER_SIGN, {}, MAX_BROKER_FRAME + 1);
  EXPECT_TRUE(at_end_of_stream(app.get()));
  thread.join();
  // `result` must hold an error, not success. The join above makes reading it here safe.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), IoKind::InvalidData);
  EXPECT_EQ(result->error().message(), "broker frame too large");
  // `control` is still open, yet the app saw end of stream. The broker must end the connection
  // itself rather than rely on the last descriptor closing.
  EXPECT_TRUE(control.valid());
}

TEST_F(Loop, TruncatedFramesEndQuietly) {
  start_single_device();
  // The header promises 10 bytes, only 3 arrive, and then the client closes.
  send_frame(app.get(), BROKER_SIGN, bytes_of("abc"), 10);  // 3 of 10 bytes, then close
  app.reset();
  thread.join();
  ASSERT_TRUE(result);
  // A stream cut off mid-frame ends the loop with success, not an error.
  EXPECT_TRUE(*result);
}

// ---------------------------------------------------------------- launch step

class LaunchStep : public ::testing::Test {
 protected:
  TempDir dir;
  // `root` is the identity store directory. A record inside it is handled differently from one
  // given by path outside it.
  fs::path root = dir.path / "identity";
  Seeded key = seeded(33);
  // A path under the scratch directory that is never created. It fills BrokerLaunch's last field.
  std::string no_tool = (dir.path / "no-bin").string();
  void SetUp() override { fs::create_directories(root); }
  BrokerLaunch launch(std::optional<fs::path> explicit_identity, bool read_only = false) {
    // The error callback is left unset here. Tests that need it set `on_error` on the returned
    // value.
    return BrokerLaunch{std::move(explicit_identity), read_only, root, no_tool};
  }
};

// Reads each thread's `comm` under /proc/self/task and drops the trailing newline. The kernel
// keeps at most 15 characters of a thread name there.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = file_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

TEST_F(LaunchStep, ActiveStoreRecordIsSecuredAndServed) {
  write_record(root / "primary.json", single_device_record(key));
  testing_support::LogCapture logs;
  // No explicit path is given, so the broker takes the store's `primary.json`.
  auto handle = start_identity_broker(launch(std::nullopt));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(handle->running());
  EXPECT_EQ(handle->identity_path(), root / "primary.json");
  EXPECT_THAT(thread_names(), ::testing::Contains("vesk-identity-b"));
  // Secured into the file fallback before loading.
  auto r = read_record(root / "primary.json");
  ASSERT_TRUE(r);
  // The record was written as version 1 and is read back as version 2. Starting the broker rewrote
  // the stored record before loading it.
  EXPECT_EQ(r->schema_version, 2u);

  const int app = handle->app_fd().get();
  auto signed_ = request(app, BROKER_SIGN, bytes_of("hello"));
  ASSERT_TRUE(signed_);
  EXPECT_EQ(crypto_sign_verify_detached(signed_->payload.data(), reinterpret_cast<const unsigned char*>("hello"), 5,
                                        key.public_key.data()),
            0);
  // A descendant of the app may still hold its end: stopping does not wait for it.
  UniqueFd survivor(::dup(app));
  // `stop` must close the connection itself: `survivor` still holds a duplicate of the app end,
  // yet it sees end of stream.
  handle->stop();
  EXPECT_FALSE(handle->running());
  EXPECT_TRUE(at_end_of_stream(survivor.get()));
  // A clean start, sign and stop logs nothing.
  EXPECT_TRUE(logs.lines.empty());
}

TEST_F(LaunchStep, NoBrokerForReadOnlyOrWithoutIdentity) {
  // With an empty store and no explicit path, the call succeeds but starts no broker, and the
  // handle has no app descriptor.
  auto none = start_identity_broker(launch(std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->running());
  EXPECT_FALSE(none->app_fd().valid());

  write_record(root / "primary.json", single_device_record(key));
  // Read-only mode starts no broker, even with a record present.
  auto read_only = start_identity_broker(launch(std::nullopt, true));
  ASSERT_TRUE(read_only);
  EXPECT_FALSE(read_only->running());
  // The stored record stays at version 1, so read-only mode also skips the rewrite.
  EXPECT_EQ(read_record(root / "primary.json")->schema_version, 1u);
}

TEST_F(LaunchStep, ExplicitIdentityOutsideTheStoreIsNotSecured) {
  const fs::path elsewhere = dir.path / "elsewhere.json";
  write_record(elsewhere, single_device_record(key));
  auto handle = start_identity_broker(launch(elsewhere));
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(handle->running());
  // A record outside the store is loaded as it is. It stays version 1, and no `secrets` directory
  // appears under the store.
  EXPECT_EQ(read_record(elsewhere)->schema_version, 1u);
  EXPECT_FALSE(fs::exists(root / "secrets"));
}

TEST_F(LaunchStep, Refusals) {
  auto short_key = single_device_record(key);
  // Cutting the seed to 31 bytes makes the record's secret the wrong length.
  short_key.threshold_identity.secret_bytes.truncate(31);
  write_record(dir.path / "short.json", short_key);
  EXPECT_EQ(start_identity_broker(launch(dir.path / "short.json")).error(),
            "service connection failed: identity secret_bytes must be 32 bytes, got 31");
  // The same record in the store fails in the securing step, with the same text.
  write_record(root / "short.json", short_key);
  // Inside the store the same record fails earlier, while being rewritten, yet the error text is
  // the same as outside the store.
  EXPECT_EQ(start_identity_broker(launch(root / "short.json")).error(),
            "service connection failed: identity secret_bytes must be 32 bytes, got 31");
  // A missing file reports the system's own ENOENT text after the fixed prefix.
  EXPECT_EQ(start_identity_broker(launch(dir.path / "missing.json")).error(),
            "service connection failed: reading identity file failed: " + IoError::from_errno(ENOENT).message());
}

TEST_F(LaunchStep, AppClosingMidHeaderEndsTheBrokerQuietly) {
  write_record(root / "primary.json", single_device_record(key));
  testing_support::LogCapture logs;
  // The filter is opened to debug so that even debug lines would be caught. The check below then
  // shows a quiet close logs nothing at any level.
  log::set_filter(log::Filter{log::Level::Debug, {}});
  std::vector<std::string> reported;
  // This local `request` hides the `request` helper function for the rest of the test.
  auto request = launch(std::nullopt);
  request.on_error = [&](const IoError& e) { reported.push_back(e.message()); };
  auto handle = start_identity_broker(request);
  ASSERT_TRUE(handle);
  // Two of the five header bytes: the operation and the first length byte.
  const std::uint8_t partial[2] = {BROKER_SIGN, 0};
  ASSERT_EQ(::send(handle->app_fd().get(), partial, 2, MSG_NOSIGNAL), 2);
  // Closing the app end mid-header ends the broker with no error, so `on_error` is never called.
  handle->app_fd().reset();
  handle->stop();
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_TRUE(reported.empty());
}

// The error reaches the caller's report (the launcher logs it under its own
// target); the library logs nothing itself.
TEST_F(LaunchStep, BrokerEndingOnItsOwnReportsTheError) {
  write_record(root / "primary.json", single_device_record(key));
  testing_support::LogCapture logs;
  log::set_filter(log::Filter{log::Level::Debug, {}});
  std::vector<std::string> reported;
  auto request = launch(std::nullopt);
  request.on_error = [&](const IoError& e) { reported.push_back(e.message()); };
  auto handle = start_identity_broker(request);
  ASSERT_TRUE(handle);
  // An oversized length ends the broker by itself, before any `stop`.
  send_frame(handle->app_fd().get(), BROKER_DESCRIBE, {}, MAX_BROKER_FRAME + 1);
  EXPECT_TRUE(at_end_of_stream(handle->app_fd().get()));
  handle->stop();  // joins the thread: what it reported is visible here
  // The error is reported once, through `on_error` only, with the loop's own message.
  EXPECT_EQ(reported, std::vector<std::string>{"broker frame too large"});
  EXPECT_TRUE(logs.lines.empty());
}

}  // namespace
}  // namespace vesk::identity
