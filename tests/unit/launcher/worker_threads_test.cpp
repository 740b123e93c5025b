// Detached worker threads: every job gets a thread of its own at once, and a
// thread that finished its job takes the next one.
#include "launcher/netgate/worker_threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace vesk::netgate {
namespace {

TEST(WorkerThreads, EveryJobRunsAtOnceEvenWhenAllWorkersAreBusy) {
  // Each job waits for all the others: this ends only if all run together.
  constexpr int JOBS = 40;
  std::latch all_running(JOBS);
  std::vector<std::future<void>> done;
  for (int i = 0; i < JOBS; ++i) {
    std::promise<void> finished;
    done.push_back(finished.get_future());
    ASSERT_TRUE(run_detached([&all_running, finished = std::move(finished)]() mutable {
      all_running.arrive_and_wait();
      finished.set_value();
    }));
  }
  for (auto& f : done) f.wait();
}

TEST(WorkerThreads, AFinishedThreadTakesTheNextJob) {
  // A worker counts itself idle just after its job; until then a new job
  // starts a thread of its own. So run jobs one after another until one
  // lands on a thread that already ran an earlier one.
  std::set<std::thread::id> seen;
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    std::promise<std::thread::id> ran_on;
    auto id = ran_on.get_future();
    ASSERT_TRUE(run_detached([p = std::move(ran_on)]() mutable { p.set_value(std::this_thread::get_id()); }));
    reused = !seen.insert(id.get()).second;
  }
  EXPECT_TRUE(reused);
}

}  // namespace
}  // namespace vesk::netgate
