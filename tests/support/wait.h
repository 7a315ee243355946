// Waiting in tests for what other threads or processes do. Tests wait for a
// condition they can observe, never for a fixed time: wait_until polls a
// predicate until it holds, and its failure says what never happened.
// Callable from any thread; the predicate runs on the caller's thread.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace kavo::test {

// Long enough for a machine shared with other builds and test runs; a test
// that passes never waits this long.
inline constexpr std::chrono::milliseconds kWaitTimeout{30000};

// Polls `pred` (every 1 ms at first, then at most every 20 ms) until it is
// true, or until `timeout` has passed. Use as
//   ASSERT_TRUE(test::wait_until([&] { return done(); }, "the scan to finish"));
template <class Pred>
::testing::AssertionResult wait_until(Pred&& pred, std::string_view what,
                                      std::chrono::milliseconds timeout = kWaitTimeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return ::testing::AssertionSuccess();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      return ::testing::AssertionFailure() << "gave up after " << timeout.count() << " ms waiting for " << what;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

// Whether thread `tid` of this process sleeps in the kernel (state S), as a
// thread blocked in a wait does: the sign that another thread has reached
// its wait, where the wait itself shows nothing.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

}  // namespace kavo::test
