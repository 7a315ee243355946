// The file watcher: a recursive watch of every library folder; every change
// under a folder schedules a rescan of it after a quiet spell (3 s), which a
// further change pushes back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "ingest/inotify.h"

namespace kavo {

struct AppState;
class AppHandle;

class FileWatcher {
 public:
  std::vector<std::unique_ptr<watcher::RecursiveWatch>> watchers;
  rt::Sender<std::string> tx;

  ~FileWatcher() {
    watchers.clear();  // their forwarders hold senders too
  }
};

namespace watcher {
inline constexpr std::chrono::milliseconds kDebounce{3000};
inline constexpr std::size_t kPathChannelCapacity = 32;

// The quiet spell before a rescan (tests shorten it).
void set_debounce(std::chrono::milliseconds d);
std::chrono::milliseconds debounce();

// Among (storage key, ...) folders, the index of the longest key that `key`
// lies below (or equals), on whole path components; -1 when none.
int match_folder(const std::vector<std::string>& folder_keys, const std::string& key);
}  // namespace watcher

// Replaces the watcher in the state's slot with one for the current folders.
// `app` must outlive the watcher (the shell's handle lives for the process).
void rebuild_watcher(const std::shared_ptr<AppState>& state, AppHandle& app);

}  // namespace kavo
