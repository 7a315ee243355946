#include "ingest/watcher.h"

#include <cerrno>
#include <cstdint>
#include <set>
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

using Clock = std::chrono::steady_clock;

struct FolderEntry {
  std::string key;
  std::int64_t id;
  std::string display;
};

// Built once per watcher and never changed: the watch thread reads it
// without a lock.
struct FolderMap {
  std::vector<FolderEntry> folders;
  std::vector<std::string> keys;
};

// What one folder waits for.
struct FolderSlot {
  bool pending = false;  // a change not yet rescanned
  Clock::time_point first;  // its first change since the last rescan started
  Clock::time_point due;
  std::uint64_t ticket = 0;  // the pending rescan's
  std::shared_ptr<runtime::BackgroundJob> job;  // counts it as background work
  bool running = false;
};

}  // namespace

// Written by the watch thread (a change), the consumer (a rescan started)
// and the rescans (one done); the lock is held only for the bookkeeping.
//
// Rows a rescan finds gone wait for every rescan scheduled by the time it
// ended (their tickets), so that a move across two folders is found by the
// second; those rescans are started at once, and later changes do not hold
// the rows, so a folder that never rests delays another's deletions by one
// rescan of its own at most.
struct WatchSchedule {
  base::Mutex m;
  base::CondVar cv;  // a change, a rescan done, or the watcher closed
  std::vector<FolderSlot> slots GUARDED_BY(m);  // by folder index
  bool closed GUARDED_BY(m) = false;
  int running GUARDED_BY(m) = 0;
  std::uint64_t last_ticket GUARDED_BY(m) = 0;
  std::set<std::uint64_t> open_tickets GUARDED_BY(m);  // scheduled or running
  struct Held {
    std::uint64_t after;  // the last ticket that may still find them
    std::vector<Vanished> rows;
  };
  std::vector<Held> held GUARDED_BY(m);

  // A change in folder `i`: its rescan is due a quiet spell from now, but
  // no later than the longest wait from its first change.
  void changed(std::size_t i) EXCLUDES(m) {
    const auto spell = watch_debounce();
    const auto now = Clock::now();
    {
      base::MutexLock g(m);
      FolderSlot& s = slots[i];
      if (!s.pending) {
        s.pending = true;
        s.first = now;
        s.ticket = ++last_ticket;
        open_tickets.insert(s.ticket);
        s.job = std::make_shared<runtime::BackgroundJob>();
      }
      s.due = std::min(now + spell, s.first + spell * kWatchLongestWaitSpells);
    }
    cv.notify_all();
  }

  // The rows held that no open ticket may still find; takes them out.
  std::vector<Vanished> take_due() REQUIRES(m) {
    const std::uint64_t oldest_open = open_tickets.empty() ? UINT64_MAX : *open_tickets.begin();
    std::vector<Vanished> due;
    std::erase_if(held, [&](Held& h) {
      if (h.after >= oldest_open) return false;
      due.insert(due.end(), std::make_move_iterator(h.rows.begin()), std::make_move_iterator(h.rows.end()));
      return true;
    });
    return due;
  }

  // Rescan `ticket` of folder `i` is over (or never started), with the
  // rows it found gone; returns the rows now due for deletion.
  std::vector<Vanished> done(std::size_t i, std::uint64_t ticket, std::vector<Vanished> gone) EXCLUDES(m) {
    std::vector<Vanished> due;
    {
      base::MutexLock g(m);
      slots[i].running = false;
      --running;
      open_tickets.erase(ticket);
      if (!gone.empty()) {
        held.push_back({last_ticket, std::move(gone)});
        // Those it waits for run now, not at their folders' leisure.
        const auto now = Clock::now();
        for (FolderSlot& f : slots)
          if (f.pending) f.due = std::min(f.due, now);
      }
      due = take_due();
    }
    cv.notify_all();
    return due;
  }
};

namespace {

struct Context {
  std::shared_ptr<FolderMap> map;
  std::shared_ptr<WatchSchedule> schedule;
  std::shared_ptr<store::Db> db;
  ai::AISender ai_tx;
  std::shared_ptr<ai::AIControl> control;
  base::EventSink* app;
};

void debounced_scan(const Context& c, std::size_t i, std::uint64_t ticket) {
  const FolderEntry& f = c.map->folders[i];
  base::log_info("kavo::watcher", "debounced scan for {}", f.key);
  std::vector<Vanished> vanished;
  // Whatever the scan meets, its end is booked: the folder is rescanned at
  // its next change and the rows held go.
  auto summary = [&]() -> Result<ScanSummary> {
    try {
      return scan_folder(*c.db, f.id, f.display, &vanished);
    } catch (const std::exception& e) {
      return Err(std::string(e.what()));
    }
  }();
  auto due = c.schedule->done(i, ticket, std::move(vanished));
  if (!due.empty()) {
    auto gone = delete_vanished(*c.db, due);
    if (!gone.ok()) base::log_error("kavo::watcher", "scan error {}: {}", f.key, gone.error());
  }
  if (!summary.ok()) {
    base::log_error("kavo::watcher", "scan error {}: {}", f.key, summary.error());
    return;
  }
  std::uint64_t generation = c.control->generation.load(std::memory_order_acquire);
  std::uint64_t n = queue_ai_tasks(*c.db, c.ai_tx, summary->changed_ids, generation);
  if (n > 0) base::log_info("kavo::watcher", "watcher: enqueued {} changed files for AI", n);
  spawn_exif_backfill(c.db, *c.app);
  c.app->emit("scan-complete", Json::array());
}

// The consumer: starts each folder's rescan when it is due, one at a time
// per folder and kWatchScansAtOnce in all, until the watcher is closed and
// nothing is left scheduled.
void run_schedule(const Context& c) {
  WatchSchedule& s = *c.schedule;
  struct Start {
    std::size_t folder;
    std::uint64_t ticket;
    std::shared_ptr<runtime::BackgroundJob> job;
  };
  base::MutexLock g(s.m);
  for (;;) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    bool scheduled = false;
    std::vector<Start> starts;
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
      FolderSlot& f = s.slots[i];
      if (!f.pending) continue;
      scheduled = true;
      if (f.running) continue;  // its rescan's end wakes us
      if (f.due > now) {
        next = std::min(next, f.due);
        continue;
      }
      if (s.running >= kWatchScansAtOnce) continue;  // as does any rescan's end
      f.pending = false;
      f.running = true;
      ++s.running;
      starts.push_back({i, f.ticket, std::move(f.job)});
    }
    if (!starts.empty()) {
      g.unlock();
      for (auto& st : starts) {
        try {
          runtime::spawn_blocking_job(
              [c, i = st.folder, ticket = st.ticket, job = st.job] { debounced_scan(c, i, ticket); });
        } catch (const std::exception& e) {  // the next change or rescan catches up
          base::log_warn("kavo", "watcher: rescan of {} not scheduled: {}", c.map->folders[st.folder].display,
                         e.what());
          auto due = s.done(st.folder, st.ticket, {});
          if (!due.empty()) (void)delete_vanished(*c.db, due);
        }
      }
      starts.clear();  // the jobs are counted by their rescans now
      g.lock();
      continue;
    }
    if (s.closed && !scheduled) return;
    if (next == Clock::time_point::max()) s.cv.wait(s.m);
    else (void)s.cv.wait_until(s.m, next);
  }
}

}  // namespace

FileWatcher::~FileWatcher() {
  watchers.clear();  // joins the watch threads, the schedule's writers
  if (schedule) {
    {
      base::MutexLock g(schedule->m);
      schedule->closed = true;
    }
    schedule->cv.notify_all();
  }
}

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
  auto schedule = std::make_shared<WatchSchedule>();
  {
    base::MutexLock g(schedule->m);
    schedule->slots.resize(map->folders.size());
  }
  fw->schedule = schedule;
  base::EventSink* appp = &app;
  Context ctx{map, schedule, db, ai_tx, control, appp};
  try {
    runtime::spawn([ctx](const runtime::CancelToken&) { run_schedule(ctx); });
  } catch (const std::exception& e) {
    base::log_warn("kavo", "watcher start failed: {}", e.what());
    return;
  }
  std::vector<std::string> roots;
  for (const auto& f : map->folders) roots.push_back(f.display);
  auto unwatched = fw->unwatched;
  // The path's bytes as the kernel gave them: keys keep every name as is.
  auto w = RecursiveWatch::start(
      roots,
      [map, schedule](const std::string& path) {
        int i = match_folder(map->keys, store::normalize_storage_path(path));
        if (i >= 0) schedule->changed(std::size_t(i));
      },
      [unwatched, appp](const std::string& root, int err) {
        // Only the user's watch limit is worth the banner: its advice is
        // to raise it.
        if (err != ENOSPC) return;
        {
          base::MutexLock g(unwatched->m);
          unwatched->folders.push_back(root);
        }
        appp->emit("folder-not-watched", Json(base::to_page_path(root)));
      });
  if (!w.ok()) {
    base::log_warn("kavo", "watcher start failed: {}", w.error());
    return;  // fw goes and closes its schedule; the new consumer ends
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
