// The byte pump of the egress gate and relay: copies two connected stream
// sockets into each other, both ways, until both directions have ended.
#pragma once

#include "common/unique_fd.hpp"

namespace vesk::netgate {

// Copies `a` to `b` on a thread of its own and `b` to `a` on the calling
// thread. When a source ends (end of stream or an error), the write side of
// its destination is shut down; when both directions have ended, both
// sockets are closed. Returns after that. Bytes are passed on unchanged and
// in order; the kernel moves them through a pipe (splice(2)) where it can.
// Returns false, having copied nothing, when the second thread cannot be
// started (the connection is then dropped).
[[nodiscard]] bool splice(UniqueFd a, UniqueFd b);

}  // namespace vesk::netgate
