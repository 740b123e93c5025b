// The byte pump of the egress gate and relay: copies two connected stream
// sockets into each other, both ways, until both directions have ended.
#pragma once

namespace vesk::netgate {

// The most pipes the copies of one process hold at once (lent or spare);
// a direction that finds none free reads and writes through a buffer.
inline constexpr int MAX_PIPES = 8;

// Copies `a` to `b` and `b` to `a` on the calling thread, until both
// directions have ended or `cancel` (a descriptor, -1 for none) becomes
// readable. When a source ends (end of stream or an error), the write side
// of its destination is shut down. Both sockets are made non-blocking; the
// caller closes them. Bytes are passed on unchanged and in order; besides
// the two sockets a direction holds a pipe only while bytes are in flight.
void splice(int a, int b, int cancel = -1);

}  // namespace vesk::netgate
