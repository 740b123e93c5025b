/*
 * Answers each PAM prompt, echoing or not, with its own heap copy of the password. Other messages
 * get a null response from the calloc'ed array. On success the array and its strings belong to
 * PAM.
 */
#include "unlock/conversation.hpp"

#include <cstdlib>
#include <cstring>

#include "unlock/secret.hpp"

namespace vesk::unlock {

extern "C" int converse(int count, const pam::Message** messages, pam::Response** responses, void* appdata) {
  if (count <= 0 || messages == nullptr || responses == nullptr) {
    return pam::kConvErr;
  }
  auto* replies = static_cast<pam::Response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam::Response)));
  if (replies == nullptr) {
    return pam::kConvErr;
  }
  // A null appdata answers every prompt with the empty string.
  const char* password = appdata != nullptr ? static_cast<const char*>(appdata) : "";
  for (int i = 0; i < count; ++i) {
    const pam::Message* message = messages[i];
    if (message == nullptr) {
      continue;  // its response stays empty
    }
    if (message->msg_style != pam::kPromptEchoOff && message->msg_style != pam::kPromptEchoOn) {
      continue;  // error or information text: no response text
    }
    char* copy = strdup(password);
    if (copy == nullptr) {
      // PAM never receives the array on this path, so every earlier copy is wiped and freed here.
      // Later entries are still null from calloc and need nothing.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          wipe(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return pam::kConvErr;
    }
    replies[i].resp = copy;
    replies[i].resp_retcode = 0;
  }
  *responses = replies;
  return pam::kSuccess;
}

}  // namespace vesk::unlock
