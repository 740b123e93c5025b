// A worker that finished its job waits up to IDLE_KEEP for the next one, at
// most MAX_IDLE of them at once; jobs go only to workers counted idle, so a
// job never waits for a busy one. The shared state is never destroyed:
// detached workers may still wait on it while the process exits.
#include "launcher/netgate/worker_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/netgate/socket_io.hpp"

namespace vesk::netgate {
namespace {

constexpr std::chrono::seconds IDLE_KEEP{10};
constexpr std::size_t MAX_IDLE = 32;

struct Workers {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t idle = 0;
};

Workers& workers() {
  static Workers* shared = new Workers;
  return *shared;
}

void work(std::move_only_function<void()> job) {
  block_sigpipe();
  Workers& w = workers();
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lock(w.mutex);
    if (w.idle >= MAX_IDLE) return;
    ++w.idle;
    const bool more = w.wake.wait_for(lock, IDLE_KEEP, [&] { return !w.jobs.empty(); });
    --w.idle;
    if (!more) return;
    job = std::move(w.jobs.front());
    w.jobs.pop_front();
  }
}

}  // namespace

bool run_detached(std::move_only_function<void()> job) {
  Workers& w = workers();
  {
    std::lock_guard lock(w.mutex);
    if (w.idle > w.jobs.size()) {
      w.jobs.push_back(std::move(job));
      w.wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(work, std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vesk::netgate
