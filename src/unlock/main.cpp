// vesk-unlock: the lock screen's PAM helper.
//
// Reads the password from the first line of standard input, authenticates the
// user through PAM (loaded at run time with dlopen, never linked) and answers
// with the exit status only: 0 unlocks, 1 refuses, 2 could not check. It
// prints nothing. Every copy of the password the program makes is wiped
// before its memory is released; the copies handed to PAM in conversation
// responses are PAM's to free.

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "unlock/conversation.hpp"
#include "unlock/input.hpp"
#include "unlock/pam_abi.hpp"
#include "unlock/secret.hpp"

namespace vesk::unlock {
namespace {

constexpr int kUnlock = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;

constexpr std::string_view kDefaultService = "vesk-unlock";
constexpr std::string_view kDefaultLibrary = "libpam.so.0";

bool has_nul(std::string_view s) noexcept {
  return s.find('\0') != std::string_view::npos;
}

// The dlopen'ed PAM library, closed when it goes out of scope.
class Library {
 public:
  explicit Library(const char* path) noexcept : handle_(::dlopen(path, RTLD_NOW)) {}
  ~Library() {
    if (handle_ != nullptr) {
      ::dlclose(handle_);
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  template <typename Fn>
  bool resolve(const char* name, Fn& fn) const noexcept {
    void* symbol = ::dlsym(handle_, name);
    fn = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
  }

 private:
  void* handle_;
};

int run(int argc, char** argv) {
  // 1. The user name, service name and library.
  const std::string user = user_name(argc > 1 ? argv[1] : nullptr);
  const std::string service = env_or("VESK_UNLOCK_PAM_SERVICE", kDefaultService);
  const std::string library_path = env_or("VESK_PAM_LIB", kDefaultLibrary);

  // 2. The password: the first line of standard input. It is wiped when the
  // scope ends, on every path.
  SecretBuffer password;
  if (!read_password_line(STDIN_FILENO, password)) {
    return kFailed;
  }

  // 3. Load the library and resolve the four functions.
  if (has_nul(library_path)) {
    return kFailed;
  }
  const Library library(library_path.c_str());
  if (!library) {
    return kFailed;
  }
  pam::StartFn pam_start = nullptr;
  pam::AuthenticateFn pam_authenticate = nullptr;
  pam::AcctMgmtFn pam_acct_mgmt = nullptr;
  pam::EndFn pam_end = nullptr;
  if (!library.resolve("pam_start", pam_start) || !library.resolve("pam_authenticate", pam_authenticate) ||
      !library.resolve("pam_acct_mgmt", pam_acct_mgmt) || !library.resolve("pam_end", pam_end)) {
    return kFailed;
  }

  // 4. The C strings; a NUL byte in any of them refuses.
  const std::string_view password_bytes(reinterpret_cast<const char*>(password.data()), password.size());
  if (has_nul(service) || has_nul(user) || has_nul(password_bytes)) {
    return kRefused;
  }
  const char* password_c = password.c_str();

  // 5. Start PAM with the conversation, whose data pointer is the password.
  const pam::Conv conversation{&converse, const_cast<char*>(password_c)};
  pam::Handle* handle = nullptr;
  if (pam_start(service.c_str(), user.c_str(), &conversation, &handle) != pam::kSuccess || handle == nullptr) {
    return kFailed;
  }

  // 6. Authenticate, then check the account.
  const int authenticated = pam_authenticate(handle, 0);
  int outcome = kRefused;
  if (authenticated == pam::kSuccess && pam_acct_mgmt(handle, 0) == pam::kSuccess) {
    outcome = kUnlock;
  }

  // 7. End the transaction with the result of the authentication.
  pam_end(handle, authenticated);

  // 8. The library is closed (then the password wiped) as the scope ends.
  return outcome;
}

}  // namespace
}  // namespace vesk::unlock

int main(int argc, char** argv) {
  // Nothing may be printed, not even by std::terminate: an allocation failure
  // while reading the environment is a failure to check.
  try {
    return vesk::unlock::run(argc, argv);
  } catch (...) {
    return 2;
  }
}
