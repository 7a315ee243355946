// The asynchronous runtime shared by every subsystem.
//
// - spawn():          a long-lived task (AI consumer, watchdog, watcher, ...) on
//                     a thread of its own, abortable through its handle.
// - spawn_worker():   a short job on one of N worker threads (N = processors);
//                     the asynchronous commands run here.
// - spawn_blocking(): heavy or blocking work on the blocking pool; returns a
//                     future of its result.
//
// Both pools have a fixed number of threads, made by start(): load queues
// jobs and never grows the thread count, so a busy process cannot run out of
// threads (or of the address space their stacks take) when it is busiest.
// Whatever cannot get a thread throws ShortOfThreads, never std::system_error.
// - spawn_after():    a timer: runs a job after a delay unless aborted first.
// - channel<T>(cap):  a bounded multi-producer queue with non-blocking sends.
// - AsyncMutex:       tasks are threads, so the engine slot's lock is a mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace kavo::runtime {

using AsyncMutex = base::Mutex;

// What a call that failed for want of memory or threads answers.
inline constexpr const char* kShortOfMemoryText = "KAVO is short of memory: try again";

// A job that found no thread to run it: the job did not run.
class ShortOfThreads : public std::runtime_error {
 public:
  ShortOfThreads() : std::runtime_error(kShortOfMemoryText) {}
};

// Makes the threads of both pools. Call once at process start, while memory
// is plentiful; the first job makes them otherwise. Any thread. A pool that
// got fewer threads than its size runs with those and tries for the rest at
// each later job; one that got none throws ShortOfThreads for each job.
void start();

// Cancellation shared between a task and its handle.
class CancelToken {
 public:
  CancelToken();
  bool cancelled() const;
  void cancel() const;
  // Sleeps up to `d`; returns false at once when cancelled (before or during).
  bool sleep_for(std::chrono::milliseconds d) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(CancelToken t, std::shared_ptr<std::atomic<bool>> done)
      : token_(std::move(t)), done_(std::move(done)) {}
  // Asks the task to stop: a timer that has not fired never runs; a running
  // task sees token().cancelled() and its sleeps end early.
  void abort() const { token_.cancel(); }
  bool is_finished() const { return done_ && done_->load(); }
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// spawn() and spawn_after() make a thread each: ShortOfThreads when they cannot.
TaskHandle spawn(std::function<void(const CancelToken&)> task);
// Queues `job` for a worker thread; ShortOfThreads when the pool has none.
void spawn_worker(std::function<void()> job);
TaskHandle spawn_after(std::chrono::milliseconds delay, std::function<void()> job);

// Queues `job` for the blocking pool; ShortOfThreads when the pool has none.
void spawn_blocking_job(std::function<void()> job);

template <class F>
auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  spawn_blocking_job([task] { (*task)(); });
  return fut;
}

// Number of worker threads (one per processor, at least 1).
std::size_t worker_count();
// Number of blocking-pool threads: two per processor, between 8 and 32.
std::size_t blocking_count();

// ---- bounded channel ----

enum class TrySend { Ok, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  base::Mutex m;
  base::CondVar cv;
  std::deque<T> items GUARDED_BY(m);
  std::size_t capacity = 0;  // set before the channel is shared, then read only
  std::size_t senders GUARDED_BY(m) = 0;
  bool receiver_alive GUARDED_BY(m) = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Never blocks: Full when the queue holds its capacity, Closed when the
  // receiver is gone.
  TrySend try_send(T item) const {
    if (!s_) return TrySend::Closed;
    {
      base::MutexLock g(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return TrySend::Ok;
  }
  std::size_t len() const {
    if (!s_) return 0;
    base::MutexLock g(s_->m);
    return s_->items.size();
  }
  std::size_t capacity() const { return s_ ? s_->capacity : 0; }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void add() {
    if (!s_) return;
    base::MutexLock g(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    bool last;
    {
      base::MutexLock g(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  // Taking another channel's receiver closes the one this held.
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for an item; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    base::MutexLock g(s_->m);
    while (s_->items.empty() && s_->senders != 0) s_->cv.wait(s_->m);
    return pop();
  }
  // As recv(), but gives up after `d` (nullopt; closed() tells the two apart).
  std::optional<T> recv_for(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    base::MutexLock g(s_->m);
    while (s_->items.empty() && s_->senders != 0)
      if (!s_->cv.wait_until(s_->m, deadline)) break;
    return pop();
  }
  std::optional<T> try_recv() {
    base::MutexLock g(s_->m);
    return pop();
  }
  bool closed() const {
    base::MutexLock g(s_->m);
    return s_->senders == 0 && s_->items.empty();
  }
  std::size_t len() const {
    base::MutexLock g(s_->m);
    return s_->items.size();
  }
  // Copies of the first `n` waiting items, the next one first; the queue
  // keeps them. With one receiver these are the items recv() gives next.
  std::vector<T> peek(std::size_t n) const {
    base::MutexLock g(s_->m);
    const std::size_t k = std::min(n, s_->items.size());
    return std::vector<T>(s_->items.begin(), s_->items.begin() + static_cast<std::ptrdiff_t>(k));
  }

 private:
  void close() {
    if (!s_) return;
    base::MutexLock g(s_->m);
    s_->receiver_alive = false;
  }
  std::optional<T> pop() REQUIRES(s_->m) {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kavo::runtime
