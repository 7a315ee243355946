/*
 * Exercises the bounded channel and the task helpers with real threads. A channel stays open while
 * a sender copy and its receiver live, and try_send reports a full or closed queue instead of
 * waiting. Tasks end early through abort, which the tests observe by polling is_finished.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "support/wait.h"

namespace kavo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FullThenAcceptedAfterOneIsTaken) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  // The capacity is 2, so 3 is refused and not queued; the length stays 2 until recv takes 1 and
  // frees a slot.
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3), TrySend::Ok);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ClosesWhenEitherSideIsGone) {
  {
    auto [tx, rx] = channel<int>(4);
    auto copy = tx;
    EXPECT_EQ(copy.try_send(7), TrySend::Ok);
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.closed());  // a copy still sends
    { auto drop = std::move(copy); }
    EXPECT_EQ(rx.recv(), 7);    // queued items are still delivered
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = channel<int>(4);
    auto [tx2, rx2] = channel<int>(4);
    rx = std::move(rx2);  // the first channel lost its receiver
    EXPECT_EQ(tx.try_send(1), TrySend::Closed);
    EXPECT_EQ(tx2.try_send(1), TrySend::Ok);
    EXPECT_EQ(rx.recv(), 1);
  }
}

TEST(Channel, RecvWakesForALateSend) {
  auto [tx, rx] = channel<int>(1);
  const pid_t receiver = ::gettid();
  std::thread t([tx = tx, receiver] {
    // Without this wait the send could come first, and recv would find 5 already queued without
    // ever blocking.
    EXPECT_TRUE(test::wait_until([&] { return test::thread_sleeps(receiver); }, "the receiver to block in recv"));
    (void)tx.try_send(5);
  });
  EXPECT_EQ(rx.recv(), 5);
  t.join();
  // The outer tx is still alive, so this nullopt comes from the timeout, not from a closed
  // channel.
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
}

TEST(Tasks, TimerAbortedBeforeItFiresNeverRuns) {
  std::atomic<int> ran{0};
  auto h = spawn_after(10s, [&] { ran = 1; });
  h.abort();
  EXPECT_TRUE(test::wait_until([&] { return h.is_finished(); }, "the aborted task to finish"));
  EXPECT_EQ(ran.load(), 0);
}

TEST(Tasks, AbortEndsASleepingTaskAndBlockingJobsAnswer) {
  auto h = spawn([](const CancelToken& t) {
    // The loop ends only when sleep_for returns false, which abort must bring about.
    while (t.sleep_for(10s)) {
    }
  });
  h.abort();
  EXPECT_TRUE(test::wait_until([&] { return h.is_finished(); }, "the aborted task to finish"));

  auto f = spawn_blocking([] { return 42; });
  EXPECT_EQ(f.get(), 42);
  std::promise<int> p;
  spawn_worker([&] { p.set_value(1); });
  EXPECT_EQ(p.get_future().get(), 1);
}

}  // namespace
}  // namespace kavo::runtime
