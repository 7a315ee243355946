/*
 * Tunes glibc's malloc and gives freed heap memory back, at once or after a quiet spell. Delayed
 * requests only move a shared deadline under one lock. A single detached thread, started on
 * demand, waits it out, runs the registered callbacks, then trims.
 */
#include "runtime/memory.h"

#include <malloc.h>

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace kavo::runtime {

void configure_allocator() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
  mallopt(M_ARENA_MAX, kArenaMax);
}

void release_free_memory() { malloc_trim(0); }

namespace {
struct Trimmer {
  base::Mutex m;
  base::CondVar cv;
  std::chrono::steady_clock::time_point due GUARDED_BY(m);
  bool asked GUARDED_BY(m) = false;
  bool started GUARDED_BY(m) = false;
  std::vector<std::function<void()>> releases GUARDED_BY(m);

  void loop() {
    base::MutexLock g(m);
    for (;;) {
      while (!asked) cv.wait(m);
      // Each new request moves the deadline on.
      while (std::chrono::steady_clock::now() < due) cv.wait_until(m, due);
      // Cleared before unlocking, so a request made during the callbacks or the trim sets it again
      // and gets its own round.
      asked = false;
      const auto run = releases;
      // The callbacks run from a copy without the lock, so they may call on_quiet_release or
      // release_free_memory_soon without deadlock.
      g.unlock();
      for (const auto& release : run) release();
      release_free_memory();
      g.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;  // never destroyed: its thread lives for the process
  return *t;
}
}  // namespace

void on_quiet_release(std::function<void()> release) {
  Trimmer& t = trimmer();
  base::MutexLock g(t.m);
  t.releases.push_back(std::move(release));
}

void release_free_memory_soon() {
  Trimmer* t = &trimmer();
  {
    base::MutexLock g(t->m);
    // Requests at 0 and 300 ms give one trim at about 800 ms.
    t->due = std::chrono::steady_clock::now() + kQuietForTrim;
    t->asked = true;
    if (!t->started) {
      try {
        std::thread([t] { t->loop(); }).detach();
        t->started = true;
      } catch (const std::system_error&) {
        return;  // no thread to spare now: a later call tries again
      }
    }
  }
  t->cv.notify_one();
}

}  // namespace kavo::runtime
