// Thumbnail prewarm: a coordinator lists every library file and two workers
// make the missing thumbnails in the background.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "store/db.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "runtime/background.h"
#include "runtime/memory.h"
#include "ingest/prewarm.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;

namespace kavo::ingest {

namespace {

// Unbounded FIFO with one sender; recv() gives nothing once closed and empty.
struct PrewarmQueue {
  base::Mutex m;
  base::CondVar cv;
  std::deque<std::string> items GUARDED_BY(m);
  bool closed GUARDED_BY(m) = false;
  int workers_alive GUARDED_BY(m) = 2;

  bool send(std::string s) {
    {
      base::MutexLock g(m);
      if (workers_alive == 0) return false;
      items.push_back(std::move(s));
    }
    cv.notify_one();
    return true;
  }
  void close() {
    {
      base::MutexLock g(m);
      closed = true;
    }
    cv.notify_all();
  }
  std::optional<std::string> recv() {
    base::MutexLock g(m);
    while (items.empty() && !closed) cv.wait(m);
    if (items.empty()) return std::nullopt;
    auto s = std::move(items.front());
    items.pop_front();
    return s;
  }
  void worker_gone() {
    base::MutexLock g(m);
    --workers_alive;
  }
};

void prewarm_worker(fs::path dir, std::shared_ptr<PrewarmQueue> q, std::shared_ptr<base::Mutex> rx) {
  for (;;) {
    std::optional<std::string> path;
    {
      // One worker waits inside the queue, the other for this lock.
      base::MutexLock g(*rx);
      path = q->recv();
    }
    if (!path) break;
    auto stamp = media::file_stamp(*path);
    if (!stamp.ok()) continue;
    fs::path thumb = media::thumbnail_path(dir, *path, *stamp);
    struct stat st;
    if (::stat(thumb.c_str(), &st) == 0) continue;
    auto r = media::generate_thumbnail(*path, thumb);
    if (!r.ok()) base::log_debug("kavo", "prewarm thumb failed for {}: {}", *path, r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  q->worker_gone();
}

void prewarm_run(fs::path data_dir, std::shared_ptr<store::Db> db) {
  fs::path dir = media::thumbnail_dir(data_dir);
  auto folders = db->get_folders();
  if (!folders.ok()) {
    base::log_warn("kavo", "thumb prewarm: get_folders failed: {}", folders.error());
    return;
  }
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  for (const auto& f : *folders) {
    auto paths = db->get_folder_display_paths(f.id);
    if (!paths.ok()) continue;
    for (auto& p : *paths)
      if (seen.insert(p).second) list.push_back(std::move(p));
  }
  if (list.empty()) return;
  base::log_info("kavo", "thumb prewarm: {} files", list.size());
  auto q = std::make_shared<PrewarmQueue>();
  auto rx = std::make_shared<base::Mutex>();
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < 2; ++i) workers.emplace_back(prewarm_worker, dir, q, rx);
  } catch (const std::system_error& e) {
    base::log_warn("kavo", "thumb prewarm: cannot start a worker: {}", e.what());
    if (workers.empty()) return;
  }
  std::uint64_t queued = 0;
  for (auto& p : list) {
    if (!q->send(std::move(p))) break;
    ++queued;
    if (queued % 100 == 0) base::log_info("kavo", "thumb prewarm: {} queued", queued);
  }
  q->close();
  base::log_info("kavo", "thumb prewarm: finished queueing {} files", queued);
  // The run ends with its workers, so that the next one never overlaps it.
  for (auto& w : workers) w.join();
  runtime::release_free_memory();
}

// One run at a time: every add and rescan asks for one.
runtime::SinglePass& prewarm_pass() {
  static auto* p = new runtime::SinglePass;  // never destroyed: its thread uses it
  return *p;
}

}  // namespace

void spawn_thumb_prewarm(const fs::path& data_dir, std::shared_ptr<store::Db> db) {
  prewarm_pass().run([data_dir, db = std::move(db)] { prewarm_run(data_dir, db); });
}

}  // namespace kavo::ingest
