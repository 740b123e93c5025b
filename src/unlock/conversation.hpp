// The PAM conversation of vesk-unlock: every prompt, echoing or
// not, is answered with the password; other messages get no response text.
#pragma once

#include "unlock/pam_abi.hpp"

namespace vesk::unlock {

// A pam_conv callback. `appdata` is the password as a C string. Returns
// PAM_CONV_ERR when the count is not positive, the message array or the
// response pointer is null, or an allocation fails (nothing is then left
// allocated); else stores a calloc'ed array of `count` responses, each
// prompt's text a strdup of the password, in `*responses` for PAM to free.
extern "C" int converse(int count, const pam::Message** messages, pam::Response** responses, void* appdata);

}  // namespace vesk::unlock
