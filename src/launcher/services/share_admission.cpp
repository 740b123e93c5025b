// The admission, step by step: read and trim the link, one request and one
// response on the service socket, the mount check, the grants directory and
// the capability file. Directory work goes through descriptors opened with
// O_NOFOLLOW, so a link planted as the grants directory is refused rather
// than followed.
#include "launcher/services/share_admission.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "common/private_dir.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/permissions/capability_file.hpp"
#include "launcher/services/share_frames.hpp"

namespace vesk::services {

namespace {

// A byte buffer that never reallocates and is wiped when released.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t capacity) : bytes_(capacity) {}
  ~WipedBuffer() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  char* data() { return bytes_.data(); }
  std::size_t capacity() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// Wipes a string that held the link when the scope ends.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { ::explicit_bzero(s.data(), s.size()); }
};

// A failure with its fixed text and the system error behind it (0 when
// there is none); the cause goes to the DEBUG log, the text to the user.
std::unexpected<ShareError> fail(std::string text, int err = 0) {
  if (err != 0) {
    log::debug(log_target::SERVICES, "shared-file admission failed", {{"error", text}, {"cause", sys_error_text(err)}});
  }
  return std::unexpected(ShareError{std::move(text), err});
}

// The system error of a failed descriptor read or write; 0 for one that is
// not a system error (the peer ended the stream early).
int cause_of(const FdError& e) {
  return e.kind == FdError::Kind::System ? e.err : 0;
}

// Reads at most buf.capacity() bytes of `fd` to its end; -1 on a read error.
ssize_t read_bounded(int fd, WipedBuffer& buf) {
  std::size_t got = 0;
  while (got < buf.capacity()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.capacity() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Replaces `fd` with /dev/null; false when that is not possible.
bool detach_input(int fd) {
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return false;
  // dup2 clears close-on-exec on `fd`, as standard input has it.
  return ::dup2(null.get(), fd) == fd;
}

// Sends the request for `link` and returns the response body.
std::expected<std::string, ShareError> exchange(const std::filesystem::path& socket, std::string_view link) {
  auto conn = connect_unix(socket.native());
  if (!conn) {
    const int err = conn.error().kind == SocketError::Kind::System ? conn.error().err : ENAMETOOLONG;
    return fail("received-file service is unavailable", err);
  }
  std::string body = encode_admit_request(link);
  WipeOnExit wipe_body{body};
  if (body.empty() || body.size() > MAX_SHARE_FRAME) return fail("received-file request exceeds its bound");
  std::string length_field;
  append_bytes(length_field, be32_bytes(static_cast<std::uint32_t>(body.size())));
  auto sent = send_all(conn->get(), length_field);
  if (sent) sent = send_all(conn->get(), body);
  if (!sent) return fail("received-file service is unavailable", cause_of(sent.error()));
  std::array<std::uint8_t, 4> length;
  if (auto got = recv_exact(conn->get(), length); !got) {
    return fail("received-file service did not respond", cause_of(got.error()));
  }
  const std::uint32_t n = load_be32(length.data());
  if (n == 0 || n > MAX_SHARE_FRAME) return fail("received-file service returned an oversized response");
  std::string response(n, '\0');
  if (auto got = recv_exact(conn->get(), std::span(reinterpret_cast<std::uint8_t*>(response.data()), n)); !got) {
    return fail("received-file service response was truncated", cause_of(got.error()));
  }
  return response;
}

// Opens the grants directory (creating it, not its parents), checks that it
// is a real directory of ours and makes it private.
std::expected<UniqueFd, ShareError> open_grants_dir(const std::filesystem::path& dir) {
  auto made = make_private_dir(dir, ParentDirs::MustExist);
  if (made) return std::move(*made);
  switch (made.error().step) {
    case PrivateDirError::Step::Create:
      return fail("could not create the temporary capability directory", made.error().err);
    case PrivateDirError::Step::Inspect:
      return fail("could not inspect the temporary capability directory", made.error().err);
    case PrivateDirError::Step::NotSafe:
      return fail("temporary capability directory is not a safe directory", made.error().err);
    case PrivateDirError::Step::Secure:
      break;
  }
  return fail("could not secure the temporary capability directory", made.error().err);
}

// The mount path as it is checked and granted: `mount` without trailing
// "/" and "/." (each of which would make the kernel follow a final link),
// opened without following a final link, and refused unless that is a real
// directory. A final ".." would name the parent of whatever the component
// before it leads to, through a link or not, so it is refused.
std::expected<std::string, ShareError> check_mount(std::string_view mount) {
  while (mount.size() > 1) {
    if (mount.back() == '/') {
      mount.remove_suffix(1);
    } else if (mount.ends_with("/.")) {
      mount.remove_suffix(2);
    } else {
      break;
    }
  }
  if (mount.empty()) mount = "/";  // "/." and the like
  if (mount.ends_with("/..")) return fail("received-file mount is not a safe directory");
  const std::string path(mount);
  // No file has a NUL in its path: the open would check only the part before it.
  if (path.find('\0') != std::string::npos) return fail("received-file mount is unavailable");
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("received-file mount is unavailable", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("received-file mount is unavailable", errno);
  if (!S_ISDIR(st.st_mode)) return fail("received-file mount is not a safe directory");
  return path;
}

}  // namespace

std::expected<AdmittedShare, ShareError> admit_share(int input_fd, const std::filesystem::path& runtime_dir,
                                                     const std::string& files_app_id) {
  // 1-2: the link, without trailing line ends.
  WipedBuffer input(MAX_SHARE_LINK + 1);
  const ssize_t got = read_bounded(input_fd, input);
  if (got < 0) return fail("could not read shared-file link from stdin", errno);
  if (!detach_input(input_fd)) return fail("could not read shared-file link from stdin", errno);
  if (static_cast<std::size_t>(got) > MAX_SHARE_LINK) return fail("shared-file link exceeds its bound");
  std::string_view link(input.data(), static_cast<std::size_t>(got));
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.remove_suffix(1);
  if (!is_valid_utf8(link)) return fail("shared-file link is not valid text");
  if (link.empty()) return fail("shared-file link is empty");

  // 3-9: one request, one response.
  auto response = exchange(runtime_dir / "vesk" / "services" / "vesk-fs.sock", link);
  if (!response) return std::unexpected(response.error());
  auto decoded = decode_admit_response(*response);
  if (!decoded) return fail("received-file service returned an invalid response");
  if (decoded->kind == AdmitResponse::Kind::Refused) {
    return std::unexpected(
        ShareError{"received-file service refused the link (" + std::string(refusal_name(decoded->refusal)) + ")"});
  }
  if (decoded->kind == AdmitResponse::Kind::Other) return fail("received-file service returned the wrong response");
  if (!decoded->mount_path) return fail("received-file service did not provide a mount");
  const std::string& mount = *decoded->mount_path;
  if (mount.empty() || mount.front() != '/') return fail("received-file service returned a relative mount path");

  // 10: the mount is a real directory (a link to one is not).
  auto checked = check_mount(mount);
  if (!checked) return std::unexpected(checked.error());

  // 11-13: the capability, in the private grants directory.
  const std::filesystem::path grants = runtime_dir / "vesk" / "launcher-grants";
  auto dir = open_grants_dir(grants);
  if (!dir) return std::unexpected(dir.error());

  permissions::CapOverride grant;
  grant.subject = permissions::Principal{permissions::Principal::Kind::App, files_app_id};
  grant.scope = permissions::scope::FsPath{*checked};
  grant.effect = permissions::Effect::Grant;
  grant.verb = permissions::Verb::Read;
  auto json = permissions::write_capability_file({grant});
  if (!json) return fail("could not encode the received-file capability");

  const std::string name = "received-" + uuid_text(random_uuid_v4()) + ".json";
  UniqueFd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail("could not create the received-file capability", errno);
  if (auto written = write_all(file.get(), *json); !written) {
    return fail("could not persist the received-file capability", cause_of(written.error()));
  }
  if (::fsync(file.get()) != 0) return fail("could not persist the received-file capability", errno);
  if (const int err = file.close(); err != 0) return fail("could not persist the received-file capability", err);

  return AdmittedShare{*checked, grants / name};
}

}  // namespace vesk::services
