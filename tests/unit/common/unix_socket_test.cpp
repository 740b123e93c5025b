// Unix sockets: a round trip through listen/connect/accept, close-on-exec
// everywhere, end of stream apart from errors, and over-long paths.
#include "common/unix_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <thread>

#include "../temp_dir.hpp"

namespace vesk {
namespace {

using testing_support::TempDir;

bool cloexec(const UniqueFd& fd) {
  return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(UnixSocket, RoundTripWithCloseOnExecDescriptors) {
  TempDir dir;
  const std::string path = (dir.path / "s").string();
  auto listener = listen_unix(path, 4);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto client = connect_unix(path);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = accept_cloexec(listener->get());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(cloexec(*listener));
  EXPECT_TRUE(cloexec(*client));
  EXPECT_TRUE(cloexec(*server));

  ASSERT_TRUE(send_all(client->get(), "ping"));
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(recv_exact(server->get(), got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");

  // A second listener on the same path is refused, not silently replacing it.
  EXPECT_EQ(listen_unix(path, 4).error().err, EADDRINUSE);
}

TEST(UnixSocket, PeerCloseIsEndOfStreamAndSendingToItIsEpipe) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  EXPECT_TRUE(cloexec(a));
  EXPECT_TRUE(cloexec(b));
  ASSERT_TRUE(send_all(a.get(), "ab"));
  a.reset();
  std::array<std::uint8_t, 3> buf{};
  auto short_read = recv_exact(b.get(), buf);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind, FdError::Kind::EndOfStream);
  // MSG_NOSIGNAL: the test process survives with SIGPIPE at its default.
  auto sent = send_all(b.get(), "x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().err, EPIPE);
}

TEST(UnixSocket, LargeTransferCrossesManySends) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  const std::string data(3 << 20, 'm');
  std::thread writer([&] { EXPECT_TRUE(send_all(pair->first.get(), data)); });
  std::vector<std::uint8_t> got(data.size());
  EXPECT_TRUE(recv_exact(pair->second.get(), got));
  writer.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), data);
}

TEST(UnixSocket, PathTooLongIsNamed) {
  const std::string longest(max_socket_path_length(), 'p');
  const std::string too_long = "/" + longest;
  const std::string message = "socket path is 108 bytes long, more than the 107 a Unix socket address holds";
  EXPECT_EQ(listen_unix(too_long, 1).error().message(), message);
  EXPECT_EQ(connect_unix(too_long).error().message(), message);
  // The longest path that fits is not refused for its length.
  EXPECT_EQ(connect_unix("/" + longest.substr(1)).error().err, ENOENT);
}

}  // namespace
}  // namespace vesk
