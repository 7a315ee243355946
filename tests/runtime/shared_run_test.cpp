// Calls of one key share runs, and never take a run that was under way
// when they came.
#include "runtime/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <future>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace kavo::runtime {
namespace {

// Each run answers its number (1, 2, ...), counted when it starts, and
// holds until `release` turns true.
struct Work {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  int operator()() {
    const int n = ++started;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
  }
};

// Lets the held runs end when a test stops early, before their futures wait.
struct Release {
  std::atomic<bool>& flag;
  ~Release() { flag = true; }
};

TEST(SharedRun, ACallWaitsForARunThatStartsAfterIt) {
  struct Case {
    const char* what;
    int late_calls;  // calls made while the first run is under way
  } cases[] = {
      {"one call while a run is under way", 1},
      {"eight calls while a run is under way", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedRun<int> shared;
    Work work;
    auto first = std::async(std::launch::async, [&] { return shared.run("k", [&] { return work(); }); });
    ASSERT_TRUE(test::wait_until([&] { return work.started.load() == 1; }, "the first run to start"));
    std::vector<std::future<int>> late;
    const Release on_exit{work.release};
    for (int i = 0; i < c.late_calls; ++i)
      late.push_back(std::async(std::launch::async, [&] { return shared.run("k", [&] { return work(); }); }));
    ASSERT_TRUE(test::wait_until([&] { return shared.waiting("k") == c.late_calls; }, "the late calls to wait"));
    // Another key is no one's to share.
    SharedRun<int> other;
    EXPECT_EQ(other.run("k", [] { return 7; }), 7);
    work.release = true;
    EXPECT_EQ(first.get(), 1);
    for (auto& f : late) EXPECT_EQ(f.get(), 2) << "a late call took the run under way when it came";
    EXPECT_EQ(work.started.load(), 2) << "the late calls did not share one run";
    // Nothing under way: a call runs at once.
    EXPECT_EQ(shared.run("k", [&] { return work(); }), 3);
  }
}

TEST(SharedRun, AnErrorReachesEveryCallerOfItsRun) {
  SharedRun<int> shared;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  auto failing = [&]() -> int {
    ++started;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("no");
  };
  auto first = std::async(std::launch::async, [&] { return shared.run("k", failing); });
  ASSERT_TRUE(test::wait_until([&] { return started.load() == 1; }, "the run to start"));
  auto late = std::async(std::launch::async, [&] { return shared.run("k", failing); });
  auto later = std::async(std::launch::async, [&] { return shared.run("k", failing); });
  const Release on_exit{release};
  ASSERT_TRUE(test::wait_until([&] { return shared.waiting("k") == 2; }, "the later calls to wait"));
  release = true;
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(late.get(), std::runtime_error);
  EXPECT_THROW(later.get(), std::runtime_error);
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace kavo::runtime
