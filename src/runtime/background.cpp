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
  base::Mutex lock;
  base::CondVar idle;
  long alive GUARDED_BY(lock) = 0;
};
BackgroundJobs g_background_jobs;
}  // namespace

BackgroundJob::BackgroundJob() {
  base::MutexLock g(g_background_jobs.lock);
  ++g_background_jobs.alive;
}

BackgroundJob::~BackgroundJob() {
  {
    base::MutexLock g(g_background_jobs.lock);
    --g_background_jobs.alive;
  }
  g_background_jobs.idle.notify_all();
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock g(g_background_jobs.lock);
  while (g_background_jobs.alive != 0)
    if (!g_background_jobs.idle.wait_until(g_background_jobs.lock, deadline)) return g_background_jobs.alive == 0;
  return true;
}

void SinglePass::run(std::function<void()> pass) {
  {
    base::MutexLock g(m_);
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
      base::MutexLock g(m_);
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
      base::MutexLock g(m_);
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
