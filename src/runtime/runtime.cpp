#include "runtime/runtime.h"

#include "runtime/memory.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kavo::runtime {

struct CancelToken::State {
  mutable std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

bool CancelToken::cancelled() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->cancelled;
}

void CancelToken::cancel() const {
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->cancelled = true;
  }
  s_->cv.notify_all();
}

bool CancelToken::sleep_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> g(s_->m);
  return !s_->cv.wait_for(g, d, [&] { return s_->cancelled; });
}

namespace {

// A fixed set of threads draining one queue. Threads are created on demand
// up to `max_threads`, and live for the process.
class Pool {
 public:
  explicit Pool(std::size_t max_threads) : max_(std::max<std::size_t>(1, max_threads)) {}

  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> g(m_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < max_) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
    g.unlock();
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      ++idle_;
      cv_.wait(g, [&] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      try {
        job();
      } catch (...) {
        // A failing job must not take the pool thread down with it.
      }
      g.lock();
      // The last busy thread of the pool: what the burst freed can go back.
      if (jobs_.empty() && idle_ + 1 == threads_) release_free_memory_soon();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

Pool& workers() {
  static Pool* p = new Pool(worker_count());  // never destroyed: detached threads use it
  return *p;
}

Pool& blocking() {
  static Pool* p = new Pool(512);
  return *p;
}

}  // namespace

std::size_t worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

TaskHandle spawn(std::function<void(const CancelToken&)> task) {
  CancelToken token;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([task = std::move(task), token, done] {
    try {
      task(token);
    } catch (...) {
    }
    done->store(true);
  }).detach();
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
