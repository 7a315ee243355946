#include "runtime/background.h"

#include <condition_variable>
#include <mutex>

namespace kavo::runtime {

namespace {
std::mutex g_m;
std::condition_variable g_cv;
long g_alive = 0;
}  // namespace

BackgroundJob::BackgroundJob() {
  std::lock_guard g(g_m);
  ++g_alive;
}

BackgroundJob::~BackgroundJob() {
  {
    std::lock_guard g(g_m);
    --g_alive;
  }
  g_cv.notify_all();
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
  std::unique_lock g(g_m);
  return g_cv.wait_for(g, timeout, [] { return g_alive == 0; });
}

}  // namespace kavo::runtime
