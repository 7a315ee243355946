// Counts the detached background work of ingest (back-fills, prewarm runs,
// cache passes, queued rescans) so that a caller can wait until it is over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/thread_annotations.h"

namespace kavo::runtime {

class BackgroundJob {
 public:
  BackgroundJob();
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
};

// True once no job is alive; false when `timeout` passed first.
bool wait_background_idle(std::chrono::milliseconds timeout);

// A background pass that runs at most once at a time. run() starts `pass` on
// a thread of its own, counted as a BackgroundJob; asked again while a pass
// is under way, it keeps only the latest `pass` and runs it once the current
// one ends. So callers in a loop (a rescan per call, say) cost one thread and
// at most one pass more, never a thread and a pass each. When no thread can
// be made the pass is skipped with a log line, never thrown. Instances live
// for the process (their thread uses them).
class SinglePass {
 public:
  void run(std::function<void()> pass);

 private:
  void start(std::function<void()> pass, std::shared_ptr<BackgroundJob> job);
  base::Mutex m_;
  bool running_ GUARDED_BY(m_) = false;
  std::function<void()> next_ GUARDED_BY(m_);
};

}  // namespace kavo::runtime
