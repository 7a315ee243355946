// run_ai_tagging: queues a tagging task for every file that lacks a custom tag.
#include <algorithm>
#include <thread>

#include "store/db.h"
#include "base/log.h"
#include "app/app_state.h"
#include "app/commands.h"

namespace kavo::commands {

// Hands the files that lack a tag to the AI queue and returns how many were enqueued. Tags and the
// generation are read up front, then a job on the blocking pool pages through the store by
// ascending id and sends one task per file, while the caller waits for its result. With 12000
// untouched files the pages hold 5000, 5000 and 2000, and a fourth, empty one ends the loop.
Result<Json> run_ai_tagging(const State& s, const std::optional<Ids>& tag_ids) {
  auto tags = s->db->get_custom_tags();
  if (!tags) return Err(tags.error());
  if (tags->empty()) {
    log::info("kavo", "run_ai_tagging: no tags defined — nothing to do");
    return Err("no tags defined");
  }
  // Unset means no selection was given; ids that match no tag leave it set but empty.
  std::optional<std::vector<std::string>> selected;
  if (tag_ids && !tag_ids->empty()) {
    selected.emplace();
    for (const auto& t : *tags)
      if (std::find(tag_ids->begin(), tag_ids->end(), t.id) != tag_ids->end()) selected->push_back(t.name);
  }
  auto db = s->db;
  ai::AiSender tx = s->ai_tx;
  // Loaded once, so all tasks of this run carry the same generation even if the counter moves
  // meanwhile.
  const std::uint64_t gen = s->ai_control->generation.load(std::memory_order_acquire);

  auto job = [db, tx, gen, selected]() -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    // Keyset paging: files tagged meanwhile leave the set without shifting
    // the pages still to come.
    std::int64_t after = 0;
    for (;;) {
      auto page = db->get_files_missing_any_tag_after(after, 5000);
      if (!page) return Err(page.error());
      if (page->empty()) {
        log::info("kavo", "AI tagging: enqueued {} files", count);
        return count;
      }
      for (const auto& [id, path] : *page) {
        after = id;
        const ai::AITask task{path, selected, id, gen, true};
        for (;;) {
          const rt::TrySend r = tx.try_send(task);
          if (r == rt::TrySend::Ok) break;
          if (r == rt::TrySend::Closed) {
            log::warn("kavo", "run_ai_tagging: AI queue closed — aborting enqueue");
            return count;
          }
          // Neither accepted nor closed: the same task is retried, so no file is skipped.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ++count;
      }
    }
  };
  try {
    auto r = rt::spawn_blocking(job).get();
    if (!r) return Err(r.error());
    return Json(*r);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

}  // namespace kavo::commands
