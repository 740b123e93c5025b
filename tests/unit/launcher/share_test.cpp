// Shared-file admission: the varint codec and the frames, then admit_share
// against a small fake vesk-fs server that records the request it got and
// answers with a canned response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/services/share_admission.hpp"
#include "launcher/services/share_frames.hpp"

using namespace vesk;
using namespace vesk::services;
namespace fs = std::filesystem;

namespace {

// Encodes `v` with `put_varint` into a fresh string, so the tests build expected bytes and
// response bodies through the same encoder they check.
std::string varint(std::uint64_t v) {
  std::string out;
  put_varint(out, v);
  return out;
}

// Length-prefixed bytes: the size as a varint, then the raw bytes. For example, "ab" becomes
// "\x02ab".
std::string bytes_field(const std::string& b) {
  return varint(b.size()) + b;
}

// The admitted body carries two identifier fields of these 16 bytes. The "short identifier" case
// below shows the decoder rejects 15.
const std::string ID16(16, '\x01');

// A response body: version 1, kind 0 (admitted), flag, the mount description.
std::string admitted(const std::optional<std::string>& mount) {
  // Version 1 and kind 0 each take one byte, so index 1 is the kind and index 2 the flag. The
  // Responses test patches exactly those positions.
  std::string body = varint(1) + varint(0) + std::string(1, '\x01');
  body += bytes_field(ID16) + bytes_field(ID16) + varint(1);
  body += std::string(1, '\x01') + varint(300);  // some number
  body += std::string(1, '\x01') + varint(5);    // some kind
  // A present mount is flag 0x01 followed by the length-prefixed path. An absent one is a single
  // 0x00, which admission reports as "did not provide a mount".
  body += mount ? std::string(1, '\x01') + bytes_field(*mount) : std::string(1, '\x00');
  return body;
}

// Version 1, kind 2, then the refusal code. Codes 0 to 7 decode to names; 8 is rejected.
std::string refused(std::uint64_t code) {
  return varint(1) + varint(2) + varint(code);
}

// Big-endian 32-bit length. For example, 300 becomes 00 00 01 2c.
std::string be32(std::uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// A frame is the 4-byte big-endian body length followed by the body, the same layout FakeVeskFs
// parses from the request.
std::string framed(const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size())) + body;
}

// Seven bits per byte, lowest group first, with the high bit marking that more bytes follow.
// Tracing 300: its low seven bits 0x2c with 0x80 set give 0xac, then 300 >> 7 = 2 gives 0x02.
TEST(ShareFrames, Varints) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {65535, "\xff\xff\x03"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}};
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(varint(value), bytes) << value;
    std::string_view in = bytes;
    // The second argument is the bit width the value must fit. A successful read consumes its
    // bytes from the view, so the view must end empty.
    EXPECT_EQ(take_varint(in, 64), value);
    EXPECT_TRUE(in.empty());
  }
  // Too large for the type, or cut off.
  for (const auto& [bytes, bits] :
       std::vector<std::pair<std::string, unsigned>>{{"\xff\xff\x04", 16},
                                                     {"\x80\x80\x80\x01", 16},
                                                     {"\xff\xff\xff\xff\x10", 32},
                                                     {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 64},
                                                     {"\x80", 64},
                                                     {"", 64}}) {
    // "\xff\xff\x04" is 127 + 127·128 + 4·16384 = 81919, over 16 bits. "\x80\x80\x80\x01" is 2^21.
    // "\x10" as fifth byte sets bit 32. A tenth byte of 0x02 sets bit 64. The last two inputs end
    // mid-value.
    std::string_view in = bytes;
    EXPECT_FALSE(take_varint(in, bits).has_value()) << bits;
  }
}

TEST(ShareFrames, AdmitRequest) {
  // The request is version 1, kind 0, then the link as a length-prefixed field; 13 is 0x0d. The
  // 200-byte link needs two length bytes: 200 = 0x48 with 0x80 set gives 0xc8, then 200 >> 7 = 1.
  EXPECT_EQ(encode_admit_request("vesk-file:abc"), std::string("\x01\x00\x0d", 3) + "vesk-file:abc");
  const std::string long_link(200, 'x');
  EXPECT_EQ(encode_admit_request(long_link), std::string("\x01\x00\xc8\x01", 4) + long_link);
}

TEST(ShareFrames, Responses) {
  auto ok = decode_admit_response(admitted("/run/vesk-fs/m1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, AdmitResponse::Kind::Admitted);
  EXPECT_EQ(ok->mount_path, "/run/vesk-fs/m1");

  const std::vector<std::string> names = {"UnsupportedVersion", "InvalidRequest", "InvalidLink",   "Collision",
                                          "NotFound",           "LimitReached",   "FrameTooLarge", "Internal"};
  // Refusal codes are checked in order, so each index of `names` is the wire code with that name.
  for (std::uint64_t code = 0; code < names.size(); ++code) {
    auto r = decode_admit_response(refused(code));
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->kind, AdmitResponse::Kind::Refused);
    EXPECT_EQ(refusal_name(r->refusal), names[code]);
  }
  // Setting the kind byte to 1 and removing the flag at index 2 gives a well-formed kind-1 body.
  // The decoder reports it as Other rather than failing.
  std::string other = admitted("/m");
  other[1] = '\x01';
  other.erase(2, 1);  // kind 1 carries no flag
  auto o = decode_admit_response(other);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, AdmitResponse::Kind::Other);

  // The flag byte must be 0 or 1; 2 makes the whole body invalid.
  std::string bad_flag = admitted("/m");
  bad_flag[2] = '\x02';
  const std::string good = admitted("/m");
  // Each body must fail to decode entirely. "version above 16 bits" swaps refused(1)'s one-byte
  // version for the 3-byte varint 81919.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"trailing byte", good + "x"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"flag of 2", bad_flag},
      {"short identifier", varint(1) + varint(0) + "\x01" + bytes_field(std::string(15, 'a'))},
      {"kind 3", varint(1) + varint(3)},
      {"code 8", refused(8)},
      {"version above 16 bits", "\xff\xff\x04" + refused(1).substr(1)},
      {"path not UTF-8", admitted(std::string("/\xff"))},
      {"empty", ""},
  };
  for (const auto& [what, body] : malformed) EXPECT_FALSE(decode_admit_response(body)) << what;
}

// A fake vesk-fs: accepts one connection, records the request frame, sends
// `reply` and closes.
class FakeVeskFs {
 public:
  // The stale socket file is removed first so bind does not fail on a leftover path. If listening
  // fails, the thread still starts; its accept then fails and serve returns.
  FakeVeskFs(const fs::path& socket, std::string reply) : socket_(socket), reply_(std::move(reply)) {
    fs::create_directories(socket.parent_path());
    ::unlink(socket.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied; the zero-initialised `addr` supplies it.
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "fake vesk-fs cannot listen at " << socket;
    }
    // Started last, once `listener_` is ready, because serve blocks in accept on it.
    thread_ = std::thread([this] { serve(); });
  }
  // Tests that never call finish still get the thread joined and the socket removed here.
  ~FakeVeskFs() { finish(); }
  FakeVeskFs(const FakeVeskFs&) = delete;
  FakeVeskFs& operator=(const FakeVeskFs&) = delete;

  // Stops the server and returns the request frame it received.
  std::string finish() {
    // After a first finish the thread is joined, so later calls, including the destructor's, only
    // return the recorded request.
    if (!thread_.joinable()) return request_;
    // Unblocks accept when nobody came.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.native().size());
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    // Joining before reading `request_` makes the serve thread's writes visible without a lock.
    thread_.join();
    ::close(listener_);
    ::unlink(socket_.c_str());
    return request_;
  }

 private:
  void serve() {
    // Only one connection is served. If it is finish's empty connection, the header read gets
    // nothing and `request_` stays empty.
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    unsigned char len[4];
    // MSG_WAITALL waits for all 4 bytes unless the peer closes first. A short header records
    // nothing, but the reply is still sent.
    if (::recv(conn, len, 4, MSG_WAITALL) == 4) {
      request_.assign(reinterpret_cast<char*>(len), 4);
      // Big-endian length. The request 00 00 00 13 gives 19, which is "\x01\x00\x10" plus the
      // 16-byte link.
      const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
      std::string body(n, '\0');
      // A zero length skips the read. A failed or short read keeps only the bytes that arrived.
      const ssize_t got = n ? ::recv(conn, body.data(), n, MSG_WAITALL) : 0;
      request_ += body.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  fs::path socket_;
  std::string reply_;
  int listener_ = -1;
  // Written only by the serve thread and read only after the join.
  std::string request_;
  std::thread thread_;
};

// Each test gets its own runtime and mount directories. The fake server listens at the path under
// `runtime_` that admit_share reaches; without it the connection fails with ENOENT.
class Share : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_);
    fs::create_directories(mount_);
  }

  fs::path socket() const { return runtime_ / "vesk" / "services" / "vesk-fs.sock"; }

  // An input descriptor holding `text`, positioned at its start.
  static int input(const std::string& text) {
    // An anonymous in-memory file stands for the input. It is rewound after writing so admit_share
    // reads the text from its start.
    int fd = ::memfd_create("link", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  }

  // Runs admit_share on `link` against a server answering `reply`; the
  // request the server saw lands in `request`.
  std::expected<AdmittedShare, ShareError> admit(const std::string& link, const std::string& reply) {
    int fd = input(link);
    // Created before the call so the socket exists. Its destructor runs at return and unblocks
    // accept when admit_share never connected.
    FakeVeskFs server(socket(), reply);
    auto out = admit_share(fd, runtime_, FILES_APP_ID);
    ::close(fd);
    return out;
  }

  testing_support::TempDir tmp_{"vesk-share-test"};
  // These are initialised in declaration order: `tmp_` first, then each path from the one before
  // it.
  fs::path root_ = tmp_.path, runtime_ = root_ / "run", mount_ = root_ / "mount";
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Share, AdmittedLinkGivesACapabilityForFiles) {
  // The trailing CR/LF pairs are stripped. The request below carries only the 16 link bytes, and
  // 0x10 is 16.
  int fd = input("vesk-file:secret\r\n\r\n");
  FakeVeskFs server(socket(), framed(admitted(mount_.native())));
  auto got = admit_share(fd, runtime_, FILES_APP_ID);
  // Finishing joins the server, so the whole request is recorded before it is compared.
  const std::string request = server.finish();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(request, framed(std::string("\x01\x00\x10", 3) + "vesk-file:secret"));
  EXPECT_EQ(got->mount_path, mount_);

  const fs::path grants = runtime_ / "vesk" / "launcher-grants";
  EXPECT_EQ(got->capability_file.parent_path(), grants);
  const std::string name = got->capability_file.filename().native();
  // 9 bytes of "received-", a 36-character middle and 5 bytes of ".json" make 50.
  EXPECT_TRUE(name.starts_with("received-") && name.ends_with(".json") && name.size() == 9 + 36 + 5) << name;
  // The capability grants the Files app Read on exactly the mount path, with no expiry.
  EXPECT_EQ(read_file(got->capability_file),
            R"([{"subject":{"Principal":{"App":"org.vesk.Files"}},"scope":{"FsPath":")" + mount_.native() +
                R"("},"effect":"Grant","verb":"Read","id":"","expiry":"Never","granted_by":null}])");
  struct stat st;
  ASSERT_EQ(::stat(got->capability_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(grants.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The input now reads as /dev/null: the link cannot be read again from it.
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST_F(Share, FailuresOfTheLinkAndTheService) {
  // Targets for the mount checks: a link to a real directory, a subdirectory to walk through, and
  // a plain file.
  fs::create_symlink(mount_, root_ / "link-to-mount");
  fs::create_directories(mount_ / "sub");
  std::ofstream(root_ / "plain-file") << "x";
  const std::string ok_link = "vesk-file:abc";
  struct Case {
    std::string what;
    std::string link;
    std::string reply;
    std::string error;
  };
  // admitted("") ends with a one-byte length 0. A path of L ≥ 16384 bytes needs a 3-byte length,
  // adding 2, so the body is admitted("").size() + 2 + L = 131072, the largest accepted frame.
  std::string long_path(131072 - admitted("").size() - 2, 'p');
  // Absolute, so it passes the relative-path check and fails only at lstat.
  long_path[0] = '/';
  const std::string exact = admitted(long_path);
  // "zero length" shows an empty frame counts as oversized. "truncated" announces 100 bytes but
  // sends 3 and closes. "other kind" replaces the first three bytes with version 1 and kind 1.
  const std::vector<Case> cases = {
      {"bound", std::string(16385, 'a'), "", "shared-file link exceeds its bound"},
      {"only newlines", "\r\n\n", "", "shared-file link is empty"},
      {"not text", "vesk-file:\xff", "", "shared-file link is not valid text"},
      {"refused", ok_link, framed(refused(2)), "received-file service refused the link (InvalidLink)"},
      {"refused 7", ok_link, framed(refused(7)), "received-file service refused the link (Internal)"},
      {"silent", ok_link, "", "received-file service did not respond"},
      {"zero length", ok_link, be32(0), "received-file service returned an oversized response"},
      {"oversized", ok_link, be32(131073), "received-file service returned an oversized response"},
      {"truncated", ok_link, be32(100) + "abc", "received-file service response was truncated"},
      {"trailing", ok_link, framed(admitted(mount_.native()) + "z"),
       "received-file service returned an invalid response"},
      {"other kind", ok_link, framed(varint(1) + varint(1) + admitted("/x").substr(3)),
       "received-file service returned the wrong response"},
      {"no mount", ok_link, framed(admitted(std::nullopt)), "received-file service did not provide a mount"},
      {"relative", ok_link, framed(admitted("relative/m")), "received-file service returned a relative mount path"},
      {"empty mount", ok_link, framed(admitted("")), "received-file service returned a relative mount path"},
      {"missing mount", ok_link, framed(admitted((root_ / "nothing").native())), "received-file mount is unavailable"},
      {"symlink mount", ok_link, framed(admitted((root_ / "link-to-mount").native())),
       "received-file mount is not a safe directory"},
      {"file mount", ok_link, framed(admitted((root_ / "plain-file").native())),
       "received-file mount is not a safe directory"},
      // A trailing "/" or "/." makes the kernel follow the final link.
      {"symlink mount/", ok_link, framed(admitted((root_ / "link-to-mount").native() + "/")),
       "received-file mount is not a safe directory"},
      {"symlink mount/.", ok_link, framed(admitted((root_ / "link-to-mount").native() + "/.")),
       "received-file mount is not a safe directory"},
      {"symlink mount/.//./", ok_link, framed(admitted((root_ / "link-to-mount").native() + "/.//./")),
       "received-file mount is not a safe directory"},
      // The open would stop at the NUL and check the mount, not what is granted.
      {"NUL in the mount", ok_link, framed(admitted(mount_.native() + std::string("\0/../x", 6))),
       "received-file mount is unavailable"},
      // ".." names the parent of wherever the link leads.
      {"symlink mount/sub/..", ok_link, framed(admitted((root_ / "link-to-mount").native() + "/sub/..")),
       "received-file mount is not a safe directory"},
      // A full-size response is read and decoded (its huge path then fails the lstat).
      {"131072 bytes", ok_link, framed(exact), "received-file mount is unavailable"},
  };
  // Confirms the arithmetic above: one more byte would be "oversized".
  ASSERT_EQ(exact.size(), 131072u);
  // Each case gets a fresh server. Cases rejected before connecting rely on finish's empty
  // connection to end the server.
  for (const auto& c : cases) {
    auto got = admit(c.link, c.reply);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
  }
  // 16,384 bytes are accepted.
  auto max = admit(std::string(16384, 'a'), framed(admitted(mount_.native())));
  EXPECT_TRUE(max.has_value()) << max.error().message();
  // Checking the missing mount must not have created it.
  EXPECT_FALSE(fs::exists(root_ / "nothing"));
}

// The path granted is the path checked: trailing "/" and "/." are dropped
// before the check, so the capability names the directory itself.
TEST_F(Share, TrailingSlashesAndDotsAreGrantedWithout) {
  // Each suffix must be stripped to the same directory, both in mount_path and in the FsPath of
  // the capability.
  for (const std::string suffix : {"/", "/.", "//./"}) {
    auto got = admit("vesk-file:x", framed(admitted(mount_.native() + suffix)));
    ASSERT_TRUE(got.has_value()) << suffix << ": " << got.error().message();
    EXPECT_EQ(got->mount_path.native(), mount_.native()) << suffix;
    EXPECT_NE(read_file(got->capability_file).find(R"("FsPath":")" + mount_.native() + R"("})"), std::string::npos)
        << suffix;
  }
}

// The fixed text for the user; the system error behind it is kept and shown
// at DEBUG.
TEST_F(Share, NoServiceIsUnavailable) {
  testing_support::LogCapture logs;
  // Set after LogCapture resets the filter, so the DEBUG line is kept.
  log::set_filter(log::Filter{log::Level::Debug, {}});
  int fd = input("vesk-file:x");
  // No fake server exists here, so the connection finds no socket. That ENOENT stays in `err` and
  // the log.
  auto got = admit_share(fd, runtime_, FILES_APP_ID);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "received-file service is unavailable");
  EXPECT_EQ(got.error().err, ENOENT);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0],
            "DEBUG launcher::services: shared-file admission failed error=\"received-file service is unavailable\" "
            "cause=\"No such file or directory (os error 2)\"");
}

TEST_F(Share, FailuresThatAreNoSystemErrorCarryNone) {
  testing_support::LogCapture logs;
  log::set_filter(log::Filter{log::Level::Debug, {}});
  // A lone newline is rejected before the service is reached, so there is no system error to keep
  // and nothing is logged.
  auto got = admit("\n", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "shared-file link is empty");
  EXPECT_EQ(got.error().err, 0);
  EXPECT_TRUE(logs.lines.empty());
}

// An existing grants directory with mode 0755 is tightened to 0700 rather than refused.
TEST_F(Share, GrantsDirectory) {
  const fs::path grants = runtime_ / "vesk" / "launcher-grants";
  fs::create_directories(grants);
  ::chmod(grants.c_str(), 0755);
  auto ok = admit("vesk-file:x", framed(admitted(mount_.native())));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  struct stat st;
  ASSERT_EQ(::stat(grants.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link in its place is not followed.
  fs::remove_all(grants);
  fs::create_directories(root_ / "elsewhere");
  // The grants path is replaced by a link. Admission must fail with ELOOP and write nothing into
  // the link's target.
  fs::create_directory_symlink(root_ / "elsewhere", grants);
  auto linked = admit("vesk-file:x", framed(admitted(mount_.native())));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "temporary capability directory is not a safe directory");
  EXPECT_EQ(linked.error().err, ELOOP);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

}  // namespace
