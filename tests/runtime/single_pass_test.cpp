/*
 * Checks that one SinglePass never overlaps its passes, folds requests made during a pass into a
 * single later pass that takes the newest one, and survives a pass that throws. Each test gives
 * its passes a local Log to write into, then waits for the background work to go idle before
 * reading the results without the lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/background.h"

namespace {
using namespace kavo;
using namespace std::chrono_literals;

// What the passes did, and a gate that holds the first one running.
struct Log {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most_at_once = 0;
  std::vector<int> ran;

  // Counts itself as running before it waits, and the wait gives up the mutex, so a second pass
  // that overlapped would get in and push most_at_once to 2.
  void pass(int n, bool wait_for_gate) {
    std::unique_lock g(m);
    most_at_once = std::max(most_at_once, ++running);
    cv.notify_all();
    if (wait_for_gate) cv.wait(g, [&] { return open; });
    ran.push_back(n);
    --running;
  }
  void wait_running() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return running > 0; });
  }
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
};

TEST(SinglePass, RequestsDuringAPassRunOnceAfterItWithTheLatest) {
  static auto* pass = new runtime::SinglePass;
  Log log;
  pass->run([&] { log.pass(0, true); });
  // Pass 0 must be under way before the other requests come; otherwise one of them could take its
  // place and 0 would be missing from the result.
  log.wait_running();
  for (int i = 1; i <= 50; ++i) pass->run([&log, i] { log.pass(i, false); });
  log.release();
  ASSERT_TRUE(runtime::wait_background_idle(20s));
  EXPECT_EQ(log.ran, (std::vector<int>{0, 50}));
  EXPECT_EQ(log.most_at_once, 1);
}

TEST(SinglePass, APassThatThrowsLeavesTheNextToRun) {
  static auto* pass = new runtime::SinglePass;
  Log log;
  pass->run([] { throw std::runtime_error("pass failed"); });
  // Waiting for idle here keeps the two requests apart, so the second is a fresh pass after the
  // failure and not one queued behind it.
  ASSERT_TRUE(runtime::wait_background_idle(20s));
  pass->run([&] { log.pass(1, false); });
  ASSERT_TRUE(runtime::wait_background_idle(20s));
  EXPECT_EQ(log.ran, std::vector<int>{1});
}

}  // namespace
