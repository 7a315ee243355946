// Recursive directory watches on inotify: a watch on every directory below
// each root, added as directories appear and dropped when the kernel drops
// them. Every changed path is handed to the callback on the watch's own
// thread. After an event-queue overflow every root is walked again (so a
// directory made while events were lost is watched) and handed over. A
// directory moved away loses its watches (moved within a root, it is
// watched afresh under its new name). What is not photos (ingest/
// not_photos.h) is neither watched nor reported. All roots share one inotify
// instance (instances are few per user; watches are many).
//
// A directory whose watch cannot be added (the user's watch limit reached,
// or any other error but these: unreadable, gone meanwhile, not a directory
// any more, which leave nothing to follow) is said once per root to
// `on_unwatched`, on the watch thread, with the root and the errno; from
// then on, every unwatched-rescan interval, the watches under that root are
// tried again and the root is handed to the callback, so its owner rescans
// it.
//
// A root that cannot be watched (missing, unreadable) is left out with a Warn
// line and the others are watched. Every recheck interval the watch thread
// looks at each root again: one that has come back, or whose directory is now
// another one (a disk mounted on it or taken away), is watched afresh and
// handed to the callback, so its owner rescans it.
//
// inotify sees no mounts: the watch thread also polls the mount table
// (ingest/mount_table.h), and a root at or below whose path a file system
// was mounted or unmounted is walked again (the mount's directories
// watched) and handed to the callback at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::ingest {

class RecursiveWatch {
 public:
  using Callback = std::function<void(const std::string& path)>;
  using Unwatched = std::function<void(const std::string& root, int err)>;

  // Fails with the system's text only when inotify itself cannot be set up.
  static Result<std::unique_ptr<RecursiveWatch>> start(const std::vector<std::string>& roots, Callback cb,
                                                       Unwatched on_unwatched = {});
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

  // The rescan interval of roots with unwatched directories: slow enough
  // that a large folder's rescan stays a small share of the time, quick
  // enough that a new photo shows within a minute (tests shorten it); read
  // when a watch starts.
  inline static constexpr std::chrono::milliseconds kUnwatchedRescan{60000};
  static void set_unwatched_rescan_interval(std::chrono::milliseconds d);

  // Tests: the call that adds a watch (inotify_add_watch), to make it fail;
  // nullptr puts the system's back.
  using AddWatchFn = int (*)(int fd, const char* path, std::uint32_t mask);
  static void set_add_watch_for_test(AddWatchFn f);

  struct Impl;

 private:
  explicit RecursiveWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::ingest
