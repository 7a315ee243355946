#include "runtime/background.h"

#include "base/log.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

void SinglePass::run(std::function<void()> pass) {
  {
    std::lock_guard g(m_);
    if (running_) {
      next_ = std::move(pass);
      return;
    }
    running_ = true;
  }
  try {
    start(std::move(pass), std::make_shared<BackgroundJob>());
  } catch (const std::exception& e) {
    // No thread (or no memory) now: this pass is skipped, the next ask
    // tries again, and the caller's own work stands.
    {
      std::lock_guard g(m_);
      running_ = false;
    }
    base::log_warn("kavo", "background pass not started: {}", e.what());
  }
}

void SinglePass::start(std::function<void()> pass, std::shared_ptr<BackgroundJob> job) {
  std::thread([this, pass = std::move(pass), job = std::move(job)]() mutable {
    for (;;) {
      try {
        pass();
      } catch (...) {
        // A failed pass must not leave the next ones waiting for ever.
      }
      std::lock_guard g(m_);
      if (!next_) {
        running_ = false;
        return;
      }
      pass = std::move(next_);
      next_ = nullptr;
    }
  }).detach();
}

}  // namespace kavo::runtime
