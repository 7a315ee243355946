// Counts the detached background work of ingest (back-fills, prewarm runs,
// cache passes, queued rescans) so that a caller can wait until it is over.
#pragma once

#include <chrono>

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

}  // namespace kavo::runtime
