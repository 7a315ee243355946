#include "runtime/runtime.h"

#include "runtime/memory.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kavo::runtime {

struct CancelToken::State {
  base::Mutex m;
  base::CondVar cv;
  bool cancelled GUARDED_BY(m) = false;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

bool CancelToken::cancelled() const {
  base::MutexLock g(s_->m);
  return s_->cancelled;
}

void CancelToken::cancel() const {
  {
    base::MutexLock g(s_->m);
    s_->cancelled = true;
  }
  s_->cv.notify_all();
}

bool CancelToken::sleep_for(std::chrono::milliseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock g(s_->m);
  while (!s_->cancelled)
    if (!s_->cv.wait_until(s_->m, deadline)) break;
  return !s_->cancelled;
}

namespace {

// A fixed set of threads draining one queue, made all at once up front.
class Pool {
 public:
  explicit Pool(std::size_t size) : size_(std::max<std::size_t>(1, size)) {
    base::MutexLock g(m_);
    grow();
  }

  void submit(std::function<void()> job) {
    base::MutexLock g(m_);
    if (threads_ < size_) grow();
    if (threads_ == 0) throw ShortOfThreads();
    jobs_.push_back(std::move(job));
    g.unlock();
    cv_.notify_one();
  }

 private:
  // Makes the threads still missing, as many as the system gives now.
  void grow() REQUIRES(m_) {
    while (threads_ < size_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++threads_;
    }
  }

  void loop() {
    base::MutexLock g(m_);
    for (;;) {
      ++idle_;
      while (jobs_.empty()) cv_.wait(m_);
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      try {
        job();
      } catch (...) {
        // A failing job must not take the pool thread down with it.
      }
      job = nullptr;  // what the job held goes before the trim below
      g.lock();
      // The last busy thread of the pool: what the burst freed can go back.
      if (jobs_.empty() && idle_ + 1 == threads_) release_free_memory_soon();
    }
  }

  base::Mutex m_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(m_);
  const std::size_t size_;
  std::size_t threads_ GUARDED_BY(m_) = 0;
  std::size_t idle_ GUARDED_BY(m_) = 0;
};

Pool& workers() {
  static Pool* p = new Pool(worker_count());  // never destroyed: detached threads use it
  return *p;
}

// Thumbnails, asset reads, scans and the search's helpers: disk- and
// CPU-bound work that gains nothing from more threads than a few per core.
Pool& blocking() {
  static Pool* p = new Pool(blocking_count());
  return *p;
}

}  // namespace

std::size_t worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t blocking_count() { return std::clamp<std::size_t>(2 * worker_count(), 8, 32); }

void start() {
  workers();
  blocking();
}

TaskHandle spawn(std::function<void(const CancelToken&)> task) {
  CancelToken token;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([task = std::move(task), token, done] {
      try {
        task(token);
      } catch (...) {
      }
      done->store(true);
    }).detach();
  } catch (const std::system_error&) {
    throw ShortOfThreads();
  }
  return TaskHandle(token, done);
}

void spawn_worker(std::function<void()> job) { workers().submit(std::move(job)); }

void spawn_blocking_job(std::function<void()> job) { blocking().submit(std::move(job)); }

TaskHandle spawn_after(std::chrono::milliseconds delay, std::function<void()> job) {
  return spawn([delay, job = std::move(job)](const CancelToken& t) {
    if (t.sleep_for(delay) && !t.cancelled()) job();
  });
}

}  // namespace kavo::runtime
