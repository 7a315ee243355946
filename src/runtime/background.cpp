#include "runtime/background.h"

#include <condition_variable>
#include <mutex>

namespace kavo::runtime {

namespace {
// The process's count of running background jobs.
struct BackgroundJobs {
  std::mutex lock;
  std::condition_variable idle;
  long alive = 0;  // guarded by lock
};
BackgroundJobs g_background_jobs;
}  // namespace

BackgroundJob::BackgroundJob() {
  std::lock_guard g(g_background_jobs.lock);
  ++g_background_jobs.alive;
}

BackgroundJob::~BackgroundJob() {
  {
    std::lock_guard g(g_background_jobs.lock);
    --g_background_jobs.alive;
  }
  g_background_jobs.idle.notify_all();
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
  std::unique_lock g(g_background_jobs.lock);
  return g_background_jobs.idle.wait_for(g, timeout, [] { return g_background_jobs.alive == 0; });
}

}  // namespace kavo::runtime
