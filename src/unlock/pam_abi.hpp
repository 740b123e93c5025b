// The few Linux-PAM types, constants and function signatures vesk-unlock
// needs. PAM is never linked: the functions are resolved with
// dlsym, so only the ABI is described here. When the Linux-PAM headers are
// installed (libpam0g-dev) they are used to check these definitions; nothing
// declared there is ever referenced.
#pragma once

#include <cstddef>

namespace vesk::unlock::pam {

struct Handle;  // pam_handle_t, opaque
struct Conv;    // struct pam_conv, below

struct Message {  // struct pam_message
  int msg_style;
  const char* msg;
};

struct Response {  // struct pam_response
  char* resp;
  int resp_retcode;
};

extern "C" {
using ConvFn = int (*)(int num_msg, const Message** msg, Response** resp, void* appdata_ptr);
using StartFn = int (*)(const char* service_name, const char* user, const Conv* pam_conversation, Handle** pamh);
using AuthenticateFn = int (*)(Handle* pamh, int flags);
using AcctMgmtFn = int (*)(Handle* pamh, int flags);
using EndFn = int (*)(Handle* pamh, int pam_status);
}

struct Conv {  // struct pam_conv
  ConvFn conv;
  void* appdata_ptr;
};

inline constexpr int kSuccess = 0;        // PAM_SUCCESS
inline constexpr int kConvErr = 19;       // PAM_CONV_ERR
inline constexpr int kPromptEchoOff = 1;  // PAM_PROMPT_ECHO_OFF
inline constexpr int kPromptEchoOn = 2;   // PAM_PROMPT_ECHO_ON

}  // namespace vesk::unlock::pam

#if __has_include(<security/pam_appl.h>)
#include <security/pam_appl.h>

static_assert(PAM_SUCCESS == vesk::unlock::pam::kSuccess);
static_assert(PAM_CONV_ERR == vesk::unlock::pam::kConvErr);
static_assert(PAM_PROMPT_ECHO_OFF == vesk::unlock::pam::kPromptEchoOff);
static_assert(PAM_PROMPT_ECHO_ON == vesk::unlock::pam::kPromptEchoOn);
static_assert(sizeof(struct pam_message) == sizeof(vesk::unlock::pam::Message));
static_assert(offsetof(struct pam_message, msg) == offsetof(vesk::unlock::pam::Message, msg));
static_assert(sizeof(struct pam_response) == sizeof(vesk::unlock::pam::Response));
static_assert(offsetof(struct pam_response, resp_retcode) == offsetof(vesk::unlock::pam::Response, resp_retcode));
static_assert(sizeof(struct pam_conv) == sizeof(vesk::unlock::pam::Conv));
static_assert(offsetof(struct pam_conv, appdata_ptr) == offsetof(vesk::unlock::pam::Conv, appdata_ptr));
#endif
