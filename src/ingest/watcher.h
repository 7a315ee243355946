// The file watcher: a recursive watch of every library folder; every change
// under a folder schedules a rescan of it after a quiet spell (3 s), which a
// further change pushes back, never past the longest wait (15 s from the
// first change), so a folder that changes all the time is still rescanned.
// Changes are kept per folder, never as a queue of paths: a flood in one
// folder costs one mark and loses nobody else's. One consumer thread per
// watcher times the rescans; they run on the blocking pool, at most
// kWatchScansAtOnce at a time and one per folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/queue.h"
#include "base/thread_annotations.h"
#include "runtime/runtime.h"
#include "ingest/inotify.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::base {
class EventSink;
}  // namespace kavo::base

namespace kavo::ingest {

// Library folders with a directory that could not be watched, in the order
// first met; written on the watch thread, read by commands.
struct UnwatchedFolders {
  base::Mutex m;
  std::vector<std::string> folders GUARDED_BY(m);  // display paths
};

// The folders' changes and rescans of one watcher (watcher.cpp).
struct WatchSchedule;

class FileWatcher {
 public:
  std::vector<std::unique_ptr<RecursiveWatch>> watchers;
  // Shared with the consumer and the rescans; closed when the watcher goes,
  // after which the rescans already scheduled still run at their time.
  std::shared_ptr<WatchSchedule> schedule;
  std::shared_ptr<UnwatchedFolders> unwatched = std::make_shared<UnwatchedFolders>();

  FileWatcher() = default;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();  // stops the watch threads first: they write the schedule
};

inline constexpr std::chrono::milliseconds kWatchDebounce{3000};
// The longest wait from a folder's first change to its rescan, in quiet
// spells.
inline constexpr int kWatchLongestWaitSpells = 5;
// Rescans of different folders that run at once: the blocking pool keeps
// its other threads for thumbnails and assets.
inline constexpr int kWatchScansAtOnce = 3;

// The quiet spell before a rescan (tests shorten it); the longest wait
// follows it.
void set_watch_debounce(std::chrono::milliseconds d);
std::chrono::milliseconds watch_debounce();

// Among (storage key, ...) folders, the index of the longest key that `key`
// lies below (or equals), on whole path components; -1 when none.
int match_folder(const std::vector<std::string>& folder_keys, const std::string& key);

// Held across a whole watcher rebuild.
struct WatcherSlot {
  base::Mutex lock;
  std::shared_ptr<FileWatcher> watcher GUARDED_BY(lock);
};

// Replaces the watcher in `slot` with one for the current folders of `db`;
// every debounced rescan queues its changed files on `ai_tx` and emits
// "scan-complete" to `sink`, which must outlive the watcher (the shell's
// handle lives for the process). A folder with a directory that cannot be
// watched for want of watches (ENOSPC: the user's inotify limit) is
// emitted once as "folder-not-watched" (its display path); a folder with
// any directory that could not be watched is rescanned every
// RecursiveWatch::kUnwatchedRescan. Rows a rescan finds gone are deleted
// once the rescans scheduled by then have run (a move across two folders is
// found by the second), never later than that. The watcher's threads and
// its rescans share `db` until the last scheduled rescan has run. Never
// fails.
void rebuild_watcher(WatcherSlot& slot, std::shared_ptr<store::Db> db, ai::AISender ai_tx,
                     std::shared_ptr<ai::AIControl> control, base::EventSink& sink) EXCLUDES(slot.lock);

// The folders of the current watcher that are not followed live whole
// (display paths); empty without a watcher. Any thread.
std::vector<std::string> unwatched_folders(WatcherSlot& slot) EXCLUDES(slot.lock);

}  // namespace kavo::ingest
