#include "ingest/watcher.h"

#include <mutex>
#include <unordered_map>

#include "store/db.h"
#include "base/log.h"
#include "base/event_sink.h"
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

struct FolderMap {
  std::mutex m;
  std::vector<FolderEntry> folders;
  std::vector<std::string> keys;
};

void debounced_scan(const FolderEntry& f, const std::shared_ptr<store::Db>& db, const ai::AISender& tx,
                    const std::shared_ptr<ai::AIControl>& control, base::EventSink* app) {
  base::log_info("kavo::watcher", "debounced scan for {}", f.key);
  auto summary = scan_folder(*db, f.id, f.display);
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
    if (k.size() > key.size() || key.compare(0, k.size(), k) != 0) continue;
    // Whole components only: a sibling "photos2" is not below "photos".
    bool boundary = key.size() == k.size() || key[k.size()] == '/' || (!k.empty() && k.back() == '/');
    if (!boundary) continue;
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

  std::lock_guard slot_lock(slot.lock);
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
    std::unordered_map<std::string, runtime::TaskHandle> pending;
    while (auto text = rxp->recv()) {
      std::string key = store::normalize_storage_path(*text);
      FolderEntry f;
      {
        std::lock_guard g(map->m);
        int i = match_folder(map->keys, key);
        if (i < 0) continue;
        f = map->folders[std::size_t(i)];
      }
      auto it = pending.find(f.key);
      if (it != pending.end()) it->second.abort();
      auto job = std::make_shared<runtime::BackgroundJob>();
      pending[f.key] = runtime::spawn_after(watch_debounce(), [f, db, ai_tx, control, appp, job] {
        debounced_scan(f, db, ai_tx, control, appp);
      });
    }
  });
  std::vector<std::string> roots;
  for (const auto& f : map->folders) roots.push_back(f.display);
  runtime::Sender<std::string> fwd = tx;
  auto w = RecursiveWatch::start(roots, [fwd](const std::string& path) {
    std::string t = base::lossy_utf8(path);
    for (char& c : t)
      if (c == '\\') c = '/';
    (void)fwd.try_send(std::move(t));
  });
  if (!w.ok()) {
    base::log_warn("kavo", "watcher start failed: {}", w.error());
    return;  // fw and its senders go; the new consumer ends
  }
  fw->watchers.push_back(std::move(*w));
  slot.watcher = std::move(fw);
  base::log_info("kavo", "file watcher started");
}

}  // namespace kavo::ingest
