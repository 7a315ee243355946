// The Tags view: custom AI tags (list, add, delete, clear everywhere) and
// run_ai_tagging, which queues a tagging task for every file that lacks one.
#include <algorithm>
#include <thread>

#include "store/db.h"
#include "base/log.h"
#include "app/app_state.h"
#include "app/commands/commands.h"
#include "app/commands/results.h"
#include "app/user_text.h"
#include "ai/engine_slot.h"
#include "ai/engine.h"
#include "ai/tag_cache.h"
#include "ai/tag_warmup.h"
#include "base/unicode_text.h"

namespace kavo::app {

Result<Json> run_ai_tagging(const State& s, const std::optional<Ids>& tag_ids) {
  KAVO_TRY_ASSIGN(const auto tags, s->db->get_custom_tags());
  if (tags.empty()) {
    base::log_info("kavo", "run_ai_tagging: no tags defined — nothing to do");
    return Err("no tags defined");
  }
  // Without an engine nothing empties the AI queue: the job would wait for
  // room that never comes, holding this worker.
  if (!ai::engine_loaded(*s->engine)) {
    base::log_info("kavo", "run_ai_tagging: AI engine not ready — nothing queued");
    return Err(reason_text(*s->db, Reason::AiNotReady));
  }
  std::optional<std::vector<std::string>> selected;
  if (tag_ids && !tag_ids->empty()) {
    selected.emplace();
    for (const auto& t : tags)
      if (std::find(tag_ids->begin(), tag_ids->end(), t.id) != tag_ids->end()) selected->push_back(t.name);
  }
  auto db = s->db;
  auto engine = s->engine;
  ai::AISender tx = s->ai_tx;
  const std::uint64_t gen = s->ai_control->generation.load(std::memory_order_acquire);

  auto job = [db, engine, tx, gen, selected]() -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    // Keyset paging: files tagged meanwhile leave the set without shifting
    // the pages still to come.
    std::int64_t after = 0;
    for (;;) {
      KAVO_TRY_ASSIGN(const auto page, db->get_files_missing_any_tag_after(after, 5000));
      if (page.empty()) {
        base::log_info("kavo", "AI tagging: enqueued {} files", count);
        return count;
      }
      for (const auto& [id, path] : page) {
        after = id;
        const ai::AITask task{path, selected, id, gen, true};
        for (;;) {
          const runtime::TrySend r = tx.try_send(task);
          if (r == runtime::TrySend::Ok) break;
          if (r == runtime::TrySend::Closed) {
            base::log_warn("kavo", "run_ai_tagging: AI queue closed — aborting enqueue");
            return count;
          }
          // The engine went (a provider change whose load failed): the tasks
          // queued so far wait for the next one, the rest are not queued.
          if (!ai::engine_loaded(*engine)) {
            base::log_warn("kavo", "run_ai_tagging: AI engine gone — stopped after {} files", count);
            return Err(reason_text(*db, Reason::AiNotReady));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ++count;
      }
    }
  };
  try {
    KAVO_TRY_ASSIGN(const std::uint64_t count, runtime::spawn_blocking(job).get());
    return Json(count);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

Result<Json> get_custom_tags(const State& s) { return to_json_result(s->db->get_custom_tags()); }

Result<Json> add_custom_tag(const State& s, const std::string& name, double threshold) {
  const std::string trimmed = base::trim_unicode(name);
  if (trimmed.empty()) return Err("tag name is empty");
  if (!(threshold >= 0.01 && threshold <= 0.5)) return Err("threshold must be in [0.01, 0.5]");
  base::log_info("kavo", "add_custom_tag name={} threshold={}", trimmed, threshold);
  // Adding a tag needs no model: without an engine the tag is stored
  // without its vector, and the tag cache embeds it when an engine loads
  // (every load rebuilds the cache).
  std::vector<float> vec;
  {
    base::MutexLock g(s->engine->lock);
    if (s->engine->engine) {
      auto v = s->engine->engine->embed_text(trimmed);
      if (!v) return Err(v.error().to_string());
      vec = std::move(*v);
    }
  }
  KAVO_TRY_ASSIGN(const std::int64_t id, s->db->add_custom_tag(trimmed, vec, threshold));
  ai::rebuild_tag_cache(*s->db, s->engine, s->tag_cache);
  return Json(id);
}

Result<Json> delete_custom_tag(const State& s, std::int64_t id) {
  base::log_info("kavo", "delete_custom_tag id={}", id);
  KAVO_TRY_ASSIGN(const auto name, s->db->get_custom_tag_name(id));
  KAVO_TRY(s->db->delete_custom_tag(id));
  if (name) {
    base::log_info("kavo", "removing tag {} from all photos", base::log_quoted(*name));
    KAVO_TRY(s->db->remove_tag_everywhere(*name));
  }
  ai::rebuild_tag_cache(*s->db, s->engine, s->tag_cache);
  return Json(nullptr);
}

Result<Json> clear_all_tags(const State& s) {
  base::log_info("kavo", "clear_all_tags");
  KAVO_TRY(s->db->clear_all_tags());
  ai::rebuild_tag_cache(*s->db, s->engine, s->tag_cache);
  return Json(nullptr);
}

}  // namespace kavo::app
