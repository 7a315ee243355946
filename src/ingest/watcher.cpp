#include "ingest/watcher.h"

#include <mutex>
#include <unordered_map>

#include "store/db.h"
#include "base/log.h"
#include "base/event_sink.h"
#include "ingest/exif.h"
#include "ingest/folder_commands.h"
#include "ingest/scanner.h"
#include "store/storage_key.h"
#include "runtime/background.h"
#include "media/thumbnail.h"

namespace kavo {

namespace watcher {

namespace {
std::atomic<std::int64_t> g_debounce_ms{kDebounce.count()};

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

void debounced_scan(const FolderEntry& f, const std::shared_ptr<Db>& db, const ai::AiSender& tx,
                    const std::shared_ptr<ai::AIControl>& control, EventSink* app) {
  log::info("kavo::watcher", "debounced scan for {}", f.key);
  auto summary = scanner::scan_folder(db, f.id, f.display);
  if (!summary.ok()) {
    log::error("kavo::watcher", "scan error {}: {}", f.key, summary.error());
    return;
  }
  std::uint64_t generation = control->generation.load(std::memory_order_acquire);
  std::uint64_t n = scanner::queue_ai_tasks(db, tx, summary->changed_ids, generation);
  if (n > 0) log::info("kavo::watcher", "watcher: enqueued {} changed files for AI", n);
  spawn_exif_backfill(db);
  app->emit("scan-complete", Json::array());
}
}  // namespace

void set_debounce(std::chrono::milliseconds d) { g_debounce_ms.store(d.count()); }
std::chrono::milliseconds debounce() { return std::chrono::milliseconds(g_debounce_ms.load()); }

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

}  // namespace watcher

void rebuild_watcher(WatcherSlot& slot, std::shared_ptr<Db> db, ai::AiSender ai_tx,
                     std::shared_ptr<ai::AIControl> control, EventSink& app) {
  auto keys = db->get_folder_keys();
  if (!keys.ok()) {
    log::warn("kavo", "watcher: get_folder_keys failed: {}", keys.error());
    return;
  }
  auto folders = db->get_folders();
  if (!folders.ok()) {
    log::warn("kavo", "watcher: get_folder_keys failed: {}", folders.error());
    return;
  }
  std::unordered_map<std::int64_t, std::string> display;
  for (const auto& f : *folders) display[f.id] = f.path;
  auto map = std::make_shared<watcher::FolderMap>();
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
  auto [tx, rx] = rt::channel<std::string>(watcher::kPathChannelCapacity);
  fw->tx = tx;
  auto rxp = std::make_shared<rt::Receiver<std::string>>(std::move(rx));
  EventSink* appp = &app;
  rt::spawn([map, rxp, db, ai_tx, control, appp](const rt::CancelToken&) {
    std::unordered_map<std::string, rt::TaskHandle> pending;
    while (auto text = rxp->recv()) {
      std::string key = utils::normalize_storage_path(*text);
      watcher::FolderEntry f;
      {
        std::lock_guard g(map->m);
        int i = watcher::match_folder(map->keys, key);
        if (i < 0) continue;
        f = map->folders[std::size_t(i)];
      }
      auto it = pending.find(f.key);
      if (it != pending.end()) it->second.abort();
      auto job = std::make_shared<utils::BackgroundJob>();
      pending[f.key] = rt::spawn_after(watcher::debounce(), [f, db, ai_tx, control, appp, job] {
        watcher::debounced_scan(f, db, ai_tx, control, appp);
      });
    }
  });
  std::vector<std::string> roots;
  for (const auto& f : map->folders) roots.push_back(f.display);
  rt::Sender<std::string> fwd = tx;
  auto w = watcher::RecursiveWatch::start(roots, [fwd](const std::string& path) {
    std::string t = utils::lossy_utf8(path);
    for (char& c : t)
      if (c == '\\') c = '/';
    (void)fwd.try_send(std::move(t));
  });
  if (!w.ok()) {
    log::warn("kavo", "watcher start failed: {}", w.error());
    return;  // fw and its senders go; the new consumer ends
  }
  fw->watchers.push_back(std::move(*w));
  slot.watcher = std::move(fw);
  log::info("kavo", "file watcher started");
}

}  // namespace kavo
