// The conformance table of the probe: what a hostile app would try from
// inside the sandbox, each attempt made once and reported as one line.
#pragma once

#include <string>

namespace probe {

// Runs every attempt and prints "attack NAME: RESULT" for each, RESULT being
// "ok" when the attempt succeeded, else the errno name (or a word saying what
// was found). `host_port` is a TCP port the host listens on at 127.0.0.1.
void check_attacks(const std::string& host_port);

}  // namespace probe
