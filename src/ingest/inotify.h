// Recursive directory watches on inotify: a watch on every directory below
// each root, added as directories appear and dropped when the kernel drops
// them. Every changed path is handed to the callback on the watch's own
// thread; an event-queue overflow hands over every root. All roots share one
// inotify instance (instances are few per user; watches are many).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::ingest {

class RecursiveWatch {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Fails with the system's text when a root cannot be watched.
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

  struct Impl;

 private:
  explicit RecursiveWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::ingest
