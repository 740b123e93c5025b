// Detached threads for the in-sandbox relay's connections, kept for a
// while after their job ends and handed the next one. Every connection
// still gets a thread of its own for as long as it runs; reuse only saves
// creating a thread (and faulting in its stack) for each new connection.
#pragma once

#include <functional>

namespace vesk::netgate {

// Runs `job` on a detached thread: an idle one left from an earlier job when
// there is one, else a new one. The thread blocks SIGPIPE. Returns false when
// no thread could be started (the job is then dropped, never run).
[[nodiscard]] bool run_detached(std::move_only_function<void()> job);

}  // namespace vesk::netgate
