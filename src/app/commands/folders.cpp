// The Folders view: add, rescan and remove library folders, queue one file
// for AI work, and the folder tree.
#include "app/commands/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands/results.h"
#include "app/folder_choice.h"
#include "app/user_text.h"
#include "base/log.h"
#include "base/page_path.h"
#include "base/utf8.h"
#include "ingest/exif.h"
#include "ingest/queue_ai_tasks.h"
#include "ingest/folder_tree.h"
#include "ingest/prewarm.h"
#include "ingest/scanner.h"
#include "ingest/watcher.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "store/db.h"
#include "store/storage_key.h"

namespace kavo::app {

namespace {
Json triple(std::int64_t id, const ingest::ScanSummary& s) { return Json::array({id, s.changed, s.deleted}); }
}  // namespace

Result<Json> add_folder(const State& s, AppHandle& app, const std::string& path) {
  base::log_info("kavo", "add_folder {}", path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err("Path does not exist or not a directory");
  std::vector<std::filesystem::path> own{s->data_dir};
  if (auto cache = app.app_cache_dir()) own.push_back(*cache);
  if (auto why = folder_refusal(path, own)) {
    base::log_warn("kavo", "add_folder refused: {}", base::log_quoted(path));
    return Err(reason_text(*s->db, *why));
  }
  // The same directory under another path (a link, a bind mount, "..")
  // would list every photo twice; the same path is the same folder. So would
  // a link to a directory inside a library folder, or a folder that holds one
  // through a link: nesting counts only along the paths themselves.
  KAVO_TRY_ASSIGN(const auto folders, s->db->get_folders());
  const std::string key = store::normalize_storage_path(path);
  auto below = [](const std::string& p, const std::string& root) {
    return p != root && store::path_at_or_below(p, root);
  };
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  // The folder itself under another path first: a link to a nested library
  // folder is that folder, not a folder inside its parent.
  for (const auto& f : folders) {
    if (store::normalize_storage_path(f.path) == key) continue;
    struct stat other;
    if (::stat(f.path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return Err(fmt::format("This folder is already in the library as {}", f.path));
  }
  for (const auto& f : folders) {
    const std::string fkey = store::normalize_storage_path(f.path);
    if (fkey == key) continue;
    const std::string freal = std::filesystem::canonical(f.path, ec).string();
    if (ec || real.empty()) continue;
    if (below(real, freal) && !below(key, fkey))
      return Err(fmt::format("This folder is already in the library inside {}", f.path));
    if (below(freal, real) && !below(fkey, key))
      return Err(fmt::format("This folder holds {}, already in the library under another path", f.path));
  }
  KAVO_TRY_ASSIGN(const std::int64_t folder_id, s->db->add_folder(path));
  auto db = s->db;
  ai::AISender tx = s->ai_tx;
  std::uint64_t generation = s->ai_control->generation.load(std::memory_order_acquire);
  auto scanned = runtime::run_blocking([db, tx, generation, folder_id, path]() -> Result<std::vector<std::string>> {
    auto summary = ingest::scan_folder(*db, folder_id, path);
    if (!summary.ok()) {
      base::log_error("kavo", "initial scan failed: {}", summary.error());
      return Err(std::move(summary.error()));
    }
    ingest::queue_ai_tasks(*db, tx, summary->changed_ids, generation);
    return std::move(summary->found_folders);
  });
  // Folders whose disk is back here: the page says whose photos these are.
  if (scanned.ok())
    for (const auto& found : *scanned) app.emit("folder-found", Json(base::to_page_path(found)));
  // The folder stays in the library with the rows its scan wrote, watched,
  // so that a later scan completes it; the caller learns that this one failed.
  ingest::spawn_thumb_prewarm(s->data_dir, s->db);
  ingest::spawn_exif_backfill(s->db, app);
  rebuild_watcher(s, app);
  if (!scanned.ok()) return Err("initial scan failed: " + scanned.error());
  return Json(folder_id);
}

Result<Json> scan_folders(const State& s, AppHandle& app) {
  KAVO_TRY_ASSIGN(const auto list, s->db->get_folders());
  Json results = Json::array();
  std::vector<std::int64_t> all_ids;
  // A photo moved from one folder to another is found by the later scan:
  // rows gone from disk are deleted only after all of them.
  std::vector<ingest::Vanished> vanished;
  for (std::size_t i = 0; i < list.size(); ++i) {
    KAVO_TRY_ASSIGN(const auto summary, ingest::scan_folder(*s->db, list[i].id, list[i].path, &vanished));
    results.push_back(triple(list[i].id, summary));
    all_ids.insert(all_ids.end(), summary.changed_ids.begin(), summary.changed_ids.end());
    if (i % 2 == 1 || i + 1 == list.size()) app.emit("scan-progress", results);
  }
  KAVO_TRY(ingest::delete_vanished(*s->db, vanished));
  app.emit("scan-complete", results);
  std::uint64_t generation = s->ai_control->generation.load(std::memory_order_acquire);
  try {
    runtime::spawn_blocking_job([db = s->db, tx = s->ai_tx, ids = std::move(all_ids), generation,
                                 job = std::make_shared<runtime::BackgroundJob>()] {
      ingest::queue_ai_tasks(*db, tx, ids, generation);
    });
  } catch (const std::exception& e) {  // the scan stands; its photos are queued at the next one
    base::log_warn("kavo", "scan_folders: AI queueing not started: {}", e.what());
  }
  ingest::spawn_thumb_prewarm(s->data_dir, s->db);
  ingest::spawn_exif_backfill(s->db, app);
  rebuild_watcher(s, app);
  return results;
}

Result<Json> remove_folder(const State& s, AppHandle& app, std::int64_t id) {
  base::log_info("kavo", "remove_folder {}", id);
  KAVO_TRY(s->db->remove_folder(id));
  s->ai_control->generation.fetch_add(1);
  rebuild_watcher(s, app);
  return Json(nullptr);
}

Result<Json> process_file(const State& s, std::int64_t file_id) {
  KAVO_TRY_ASSIGN(const auto rec, s->db->get_file_by_id(file_id));
  if (!rec) return Err("file not found");
  ai::AITask task;
  task.path = rec->path;
  task.file_id = file_id;
  task.generation = s->ai_control->generation.load(std::memory_order_acquire);
  switch (s->ai_tx.try_send(std::move(task))) {
    case runtime::TrySend::Ok:
      return Json(nullptr);
    case runtime::TrySend::Full:
      return Err(ai::kQueueFullText);
    case runtime::TrySend::Closed:
      break;
  }
  return Err(ai::kQueueClosedText);
}

Result<Json> get_folders(const State& s) { return to_json_result(s->db->get_folders()); }

Result<Json> get_folder_tree(const State& s) {
  KAVO_TRY_ASSIGN(const auto folders, s->db->get_folders());
  Json out = Json::array();
  for (const auto& f : folders) {
    KAVO_TRY_ASSIGN(const auto keys, s->db->get_folder_paths(f.id));
    ingest::FolderNode root;
    root.name = f.path;
    root.path = f.path;
    root.root_id = f.id;
    root.children = ingest::scan_dir_tree(f.path, 0, f.id);
    ingest::fill_leaf_counts(root, keys);
    Json j;
    to_json(j, root);
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> get_unwatched_folders(const State& s) {
  Json out = Json::array();
  for (const auto& f : ingest::unwatched_folders(*s->watcher)) out.push_back(base::to_page_path(f));
  return out;
}

}  // namespace kavo::app
