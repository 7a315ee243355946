// Recursive directory watches on inotify: a watch on every directory below
// each root, added as directories appear and dropped when the kernel drops
// them. Every changed path is handed to the callback on the watch's own
// thread; an event-queue overflow hands over every root. All roots share one
// inotify instance (instances are few per user; watches are many).
//
// A root that cannot be watched (missing, unreadable) is left out with a Warn
// line and the others are watched. Every recheck interval the watch thread
// looks at each root again: one that has come back, or whose directory is now
// another one (a disk mounted on it or taken away), is watched afresh and
// handed to the callback, so its owner rescans it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::ingest {

class RecursiveWatch {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Fails with the system's text only when inotify itself cannot be set up.
  static Result<std::unique_ptr<RecursiveWatch>> start(const std::vector<std::string>& roots, Callback cb);
  static Result<std::unique_ptr<RecursiveWatch>> start(const std::string& root, Callback cb) {
    return start(std::vector<std::string>{root}, std::move(cb));
  }

  // Stops the thread and closes the watches.
  ~RecursiveWatch();
  RecursiveWatch(const RecursiveWatch&) = delete;
  RecursiveWatch& operator=(const RecursiveWatch&) = delete;

  // Number of directories watched now (tests).
  std::size_t watch_count() const;

  inline static constexpr std::chrono::milliseconds kRecheck{2000};
  // How often roots are looked at again (tests shorten it); read when a
  // watch starts.
  static void set_recheck_interval(std::chrono::milliseconds d);

  struct Impl;

 private:
  explicit RecursiveWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::ingest
