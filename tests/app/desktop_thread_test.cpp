// A desktop call that hangs answers its caller at the limit, and the calls
// queued behind it are answered as failed and never run late.
#include "app/commands/desktop_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"

namespace kavo {
namespace {
using namespace std::chrono_literals;

TEST(DesktopThread, CallsPastTheirLimitAnswerAsFailedAndNeverRunLate) {
  std::atomic<bool> release{false};
  std::atomic<int> late_ran{0};
  std::atomic<bool> hanging{false};
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } on_exit{release};
  // Holds the desktop thread until released, as a hung peer would.
  auto hung = std::async(std::launch::async, [&] {
    return app::on_desktop_thread([&]() -> Result<Json> {
      hanging = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return Json(nullptr);
    }, 200ms);
  });
  ASSERT_TRUE(test::wait_until([&] { return hanging.load(); }, "the hung call to start"));
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"a call queued behind it", 200ms},
      {"a call with no time at all", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = app::on_desktop_thread([&]() -> Result<Json> {
      ++late_ran;
      return Json(1);
    }, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), app::kDesktopNoAnswerText);
  }
  auto h = hung.get();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), app::kDesktopNoAnswerText);
  release = true;
  // The thread serves the next call; the abandoned ones never ran.
  auto next = app::on_desktop_thread([]() -> Result<Json> { return Json(2); });
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, Json(2));
  EXPECT_EQ(late_ran.load(), 0);
}

}  // namespace
}  // namespace kavo
