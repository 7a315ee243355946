// The file watcher: a recursive watch of every library folder; every change
// under a folder schedules a rescan of it after a quiet spell (3 s), which a
// further change pushes back.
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

class FileWatcher {
 public:
  std::vector<std::unique_ptr<RecursiveWatch>> watchers;
  runtime::Sender<std::string> tx;
  std::shared_ptr<UnwatchedFolders> unwatched = std::make_shared<UnwatchedFolders>();

  ~FileWatcher() {
    watchers.clear();  // their forwarders hold senders too
  }
};

inline constexpr std::chrono::milliseconds kWatchDebounce{3000};
inline constexpr std::size_t kPathChannelCapacity = 32;

// The quiet spell before a rescan (tests shorten it).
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
// watched is emitted once as "folder-not-watched" (its display path); it
// is rescanned every RecursiveWatch::kUnwatchedRescan. The watcher's thread and its rescans share
// `db` until the watcher is replaced. Never fails.
void rebuild_watcher(WatcherSlot& slot, std::shared_ptr<store::Db> db, ai::AISender ai_tx,
                     std::shared_ptr<ai::AIControl> control, base::EventSink& sink) EXCLUDES(slot.lock);

// The folders of the current watcher that are not followed live whole
// (display paths); empty without a watcher. Any thread.
std::vector<std::string> unwatched_folders(WatcherSlot& slot) EXCLUDES(slot.lock);

}  // namespace kavo::ingest
