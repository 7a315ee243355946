#include "ingest/watcher.h"

#include <unordered_map>

#include "store/db.h"
#include "base/log.h"
#include "base/event_sink.h"
#include "base/page_path.h"
#include "ingest/exif.h"
#include "ingest/queue_ai_tasks.h"
#include "ingest/scanner.h"
#include "store/storage_key.h"
#include "runtime/background.h"
#include "media/thumbnail.h"

namespace kavo::ingest {


namespace {
std::atomic<std::int64_t> g_debounce_ms{kWatchDebounce.count()};

struct FolderEntry {
  std::string key;
  std::int64_t id;
  std::string display;
};

// Filled before the watcher's thread starts, then only read: it needs no lock.
struct FolderMap {
  std::vector<FolderEntry> folders;
  std::vector<std::string> keys;
};

// The debounced rescans scheduled and not yet done, and the rows they found
// gone: a rename across two folders reaches two rescans, and the first must
// leave the row for the second to find. The last one to finish deletes
// what is still gone.
struct Batch {
  base::Mutex m;
  int open GUARDED_BY(m) = 0;
  std::vector<Vanished> vanished GUARDED_BY(m);
};

// One scheduled rescan: started once, or called off before it starts.
struct Gate {
  std::atomic<int> state{0};  // 0 waiting, 1 started, 2 called off
  bool start() {
    int waiting = 0;
    return state.compare_exchange_strong(waiting, 1);
  }
  bool call_off() {
    int waiting = 0;
    return state.compare_exchange_strong(waiting, 2);
  }
};

void debounced_scan(const FolderEntry& f, const std::shared_ptr<store::Db>& db, const ai::AISender& tx,
                    const std::shared_ptr<ai::AIControl>& control, base::EventSink* app, Batch& batch) {
  base::log_info("kavo::watcher", "debounced scan for {}", f.key);
  std::vector<Vanished> vanished;
  auto summary = scan_folder(*db, f.id, f.display, &vanished);
  std::vector<Vanished> due;
  {
    base::MutexLock g(batch.m);
    batch.vanished.insert(batch.vanished.end(), vanished.begin(), vanished.end());
    if (--batch.open == 0) due.swap(batch.vanished);
  }
  if (!due.empty()) {
    auto gone = delete_vanished(*db, due);
    if (!gone.ok()) base::log_error("kavo::watcher", "scan error {}: {}", f.key, gone.error());
  }
  if (!summary.ok()) {
    base::log_error("kavo::watcher", "scan error {}: {}", f.key, summary.error());
    return;
  }
  std::uint64_t generation = control->generation.load(std::memory_order_acquire);
  std::uint64_t n = queue_ai_tasks(*db, tx, summary->changed_ids, generation);
  if (n > 0) base::log_info("kavo::watcher", "watcher: enqueued {} changed files for AI", n);
  spawn_exif_backfill(db, *app);
  app->emit("scan-complete", Json::array());
}
}  // namespace

void set_watch_debounce(std::chrono::milliseconds d) { g_debounce_ms.store(d.count()); }
std::chrono::milliseconds watch_debounce() { return std::chrono::milliseconds(g_debounce_ms.load()); }

int match_folder(const std::vector<std::string>& keys, const std::string& key) {
  int best = -1;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (!store::path_at_or_below(key, k)) continue;
    if (best < 0 || k.size() > best_len) {
      best = int(i);
      best_len = k.size();
    }
  }
  return best;
}


void rebuild_watcher(WatcherSlot& slot, std::shared_ptr<store::Db> db, ai::AISender ai_tx,
                     std::shared_ptr<ai::AIControl> control, base::EventSink& app) {
  auto keys = db->get_folder_keys();
  if (!keys.ok()) {
    base::log_warn("kavo", "watcher: get_folder_keys failed: {}", keys.error());
    return;
  }
  auto folders = db->get_folders();
  if (!folders.ok()) {
    base::log_warn("kavo", "watcher: get_folder_keys failed: {}", folders.error());
    return;
  }
  std::unordered_map<std::int64_t, std::string> display;
  for (const auto& f : *folders) display[f.id] = f.path;
  auto map = std::make_shared<FolderMap>();
  for (const auto& [id, key] : *keys) {
    auto it = display.find(id);
    if (it == display.end()) continue;
    map->folders.push_back({key, id, it->second});
    map->keys.push_back(key);
  }

  base::MutexLock slot_lock(slot.lock);
  if (map->folders.empty()) {
    slot.watcher.reset();
    return;
  }
  auto fw = std::make_shared<FileWatcher>();
  auto [tx, rx] = runtime::channel<std::string>(kPathChannelCapacity);
  fw->tx = tx;
  auto rxp = std::make_shared<runtime::Receiver<std::string>>(std::move(rx));
  base::EventSink* appp = &app;
  runtime::spawn([map, rxp, db, ai_tx, control, appp](const runtime::CancelToken&) {
    struct Scheduled {
      runtime::TaskHandle handle;
      std::shared_ptr<Gate> gate;
    };
    std::unordered_map<std::string, Scheduled> pending;
    auto batch = std::make_shared<Batch>();
    while (auto text = rxp->recv()) {
      std::string key = store::normalize_storage_path(*text);
      FolderEntry f;
      {
        int i = match_folder(map->keys, key);
        if (i < 0) continue;
        f = map->folders[std::size_t(i)];
      }
      auto it = pending.find(f.key);
      // A rescan called off before it started hands its place in the batch
      // to the one that replaces it.
      const bool replaces = it != pending.end() && it->second.gate->call_off();
      if (it != pending.end()) it->second.handle.abort();
      if (!replaces) {
        base::MutexLock g(batch->m);
        ++batch->open;
      }
      auto job = std::make_shared<runtime::BackgroundJob>();
      auto gate = std::make_shared<Gate>();
      try {
        auto handle = runtime::spawn_after(watch_debounce(), [f, db, ai_tx, control, appp, job, gate, batch] {
          if (gate->start()) debounced_scan(f, db, ai_tx, control, appp, *batch);
        });
        pending[f.key] = {std::move(handle), std::move(gate)};
      } catch (const std::exception& e) {  // the watch goes on; the next change or rescan catches up
        pending.erase(f.key);
        {
          base::MutexLock g(batch->m);
          --batch->open;  // its place in the batch, taken or handed over above
        }
        base::log_warn("kavo", "watcher: rescan of {} not scheduled: {}", f.display, e.what());
      }
    }
  });
  std::vector<std::string> roots;
  for (const auto& f : map->folders) roots.push_back(f.display);
  runtime::Sender<std::string> fwd = tx;
  auto unwatched = fw->unwatched;
  // The path's bytes as the kernel gave them: keys keep every name as is.
  auto w = RecursiveWatch::start(
      roots, [fwd](const std::string& path) { (void)fwd.try_send(path); },
      [unwatched, appp](const std::string& root, int) {
        {
          base::MutexLock g(unwatched->m);
          unwatched->folders.push_back(root);
        }
        appp->emit("folder-not-watched", Json(base::to_page_path(root)));
      });
  if (!w.ok()) {
    base::log_warn("kavo", "watcher start failed: {}", w.error());
    return;  // fw and its senders go; the new consumer ends
  }
  fw->watchers.push_back(std::move(*w));
  slot.watcher = std::move(fw);
  base::log_info("kavo", "file watcher started");
}

std::vector<std::string> unwatched_folders(WatcherSlot& slot) {
  std::shared_ptr<UnwatchedFolders> u;
  {
    base::MutexLock g(slot.lock);
    if (!slot.watcher) return {};
    u = slot.watcher->unwatched;
  }
  base::MutexLock g(u->m);
  return u->folders;
}

}  // namespace kavo::ingest
