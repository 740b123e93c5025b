// The probe's load driver for the egress relay and gate: tunnels opened
// through the relay at 127.0.0.1:9050 (SOCKS5 CONNECT) to an echo server the
// test runs on the host, each checked with one round trip. Bounded in count
// (the caller's numbers) and in time (every wait at most 10 s, each check
// at most 60 s); it connects only to 127.0.0.1. Each check also prints how
// long it took ("KIND seconds: S.s").
#pragma once

#include <string>

namespace probe {

// "flood:N,TARGET": tries to hold N tunnels to TARGET ("host:port" as the
// gate sees it) open at once, opening them one after another, more than the
// relay has descriptors for; every attempt must succeed or fail at once
// (a tunnel that works while all before it are open counts as ok). Prints
//   "flood ok: A", "flood refused: B", "flood hung: C" and, once all are
//   closed again, "flood after: ok" for one more tunnel.
// "seq:N,TARGET": opens, uses and closes N tunnels one after another. Prints
//   "seq ok: A", "seq failed: B" and "seq first-error: TEXT" (or "none").
void check_load(const std::string& kind, const std::string& args);

}  // namespace probe
