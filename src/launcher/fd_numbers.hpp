// The descriptor numbers the sandboxed app sees, fixed by the platform: the
// launcher moves each descriptor there before it starts bwrap, and the app
// finds them by these numbers (announced in its environment).
#pragma once

namespace vesk {

// The identity signing broker's app-side socket (VESK_IDENTITY_BROKER_FD).
inline constexpr int BROKER_FD = 15;
// The compiled seccomp filter that bwrap reads and closes ("--seccomp 16").
inline constexpr int SECCOMP_FD = 16;
// The first platform service socket; the others follow upward.
inline constexpr int FIRST_SERVICE_FD = 17;
// The identity service's socket; other services skip this number.
inline constexpr int IDENTITY_SERVICE_FD = 31;
// The open-file limit the sandbox runs with, so its descriptors are 0 to 1023.
inline constexpr int SANDBOX_OPEN_FILES = 1024;
// How many services a manifest may declare: each needs its own number from
// FIRST_SERVICE_FD up to the sandbox's highest descriptor, without
// IDENTITY_SERVICE_FD. More would be handed numbers the sandbox cannot hold.
inline constexpr int MAX_MANIFEST_SERVICES = SANDBOX_OPEN_FILES - FIRST_SERVICE_FD - 1;

}  // namespace vesk
