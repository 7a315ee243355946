// A recursive directory watch on inotify: a watch on every directory below
// the root, added as directories appear and dropped when the kernel drops
// them. Every changed path is handed to the callback on the watch's own
// thread; an event-queue overflow hands over the root itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "result.h"

namespace kavo::watcher {

class RecursiveWatch {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Fails with the system's text when the root cannot be watched.
  static Result<std::unique_ptr<RecursiveWatch>> start(const std::string& root, Callback cb);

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

}  // namespace kavo::watcher
