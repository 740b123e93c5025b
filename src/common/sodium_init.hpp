// The one libsodium initialisation every user of libsodium goes through.
#pragma once

#include <expected>
#include <string>

namespace vesk {

// Initialises libsodium once per process (safe from any thread; later calls
// return the first result); the error is "libsodium could not be initialised".
std::expected<void, std::string> ensure_sodium();

}  // namespace vesk
