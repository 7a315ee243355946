#include "ai/queue_consumer.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_set>

#include "ai/engine.h"
#include "ai/tag_cache.h"
#include "store/db.h"
#include "base/json.h"
#include "base/log.h"
#include "base/readable.h"
#include "base/event_sink.h"
#include "ai/engine_slot.h"
#include "runtime/memory.h"

namespace kavo::ai {
namespace {

constexpr const char* kTarget = "kavo::ai::queue";
using Clock = std::chrono::steady_clock;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

Status process_one(const AIEngine& engine, TagCache& cache, store::Db& db, const AITask& task,
                   bool& no_tags_logged, std::optional<PreparedInput>* prepared) {
  bool decoded_ahead = false;
  auto embed = [&]() -> Result<std::vector<float>, AppError> {
    decoded_ahead = false;
    if (prepared && *prepared) {
      decoded_ahead = true;
      PreparedInput input = std::move(**prepared);
      prepared->reset();
      KAVO_TRY_ASSIGN(auto ready, std::move(input));
      return engine.embed_input(ready);
    }
    return engine.embed_image(task.path);
  };
  std::optional<std::vector<float>> vec;
  auto has = db.has_embedding(task.file_id);
  if (!(has.ok() && *has)) {
    auto v = embed();
    // Decoded ahead while the file was away and readable now: read it again.
    if (!v && decoded_ahead && base::can_open_for_reading(task.path)) v = embed();
    if (!v) {
      base::log_debug(kTarget, "embed_image failed for {}: {}", task.path, v.error().to_string());
      // A file that cannot be read now is retried once a scan finds it readable.
      return db.set_ai_processed(task.file_id, base::can_open_for_reading(task.path) ? store::kAiFailed
                                                                                    : store::kAiUnreadable);
    }
    KAVO_TRY(db.update_embedding(task.file_id, *v));
    vec = std::move(*v);
  }
  if (!task.tag) return db.set_ai_processed(task.file_id, store::kAiDone);

  std::vector<TagVec> tags = snapshot(cache);
  if (task.tags) {
    std::erase_if(tags, [&](const TagVec& t) {
      return std::find(task.tags->begin(), task.tags->end(), t.name) == task.tags->end();
    });
  }
  if (tags.empty()) {
    if (!no_tags_logged) {
      base::log_info(kTarget, "AI tagging: no tags defined — nothing to match");
      no_tags_logged = true;
    }
    return db.set_ai_processed(task.file_id, store::kAiDone);
  }
  KAVO_TRY(db.clear_unknown_tag(task.file_id));
  if (!vec) {
    KAVO_TRY_ASSIGN(auto stored, db.get_embedding(task.file_id));
    if (stored) {
      vec = std::move(*stored);
    } else {
      // The row went away meanwhile: match on a fresh embedding, store nothing.
      auto v = embed();
      if (!v) return Err(v.error().to_string());
      vec = std::move(*v);
    }
  }
  std::vector<std::pair<std::string, float>> matches;
  std::vector<float> scores;
  for (const auto& t : tags) {
    const float score = dot(*vec, t.vector);
    scores.push_back(score);
    if (t.threshold < static_cast<double>(score)) matches.emplace_back(t.name, score);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (matches.empty()) {
    KAVO_TRY(db.set_file_tags(task.file_id, {{"unknown", 1.0f}}, 1));
    float best = -std::numeric_limits<float>::infinity();
    for (float s : scores)
      if (!std::isnan(s) && s > best) best = s;
    std::string listed;
    for (const auto& t : tags) {
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("{}:{}", t.name, t.threshold);
    }
    base::log_info(kTarget, "tag {} {}: no match (best {:.3f}, tags [{}]) -> unknown", task.file_id,
              task.path, best, listed);
  } else {
    std::string shown;
    for (size_t i = 0; i < matches.size() && i < 5; ++i) {
      if (i) shown += ", ";
      shown += fmt::format("{}={:.3f}", matches[i].first, matches[i].second);
    }
    base::log_info(kTarget, "tag {} {}: {}", task.file_id, task.path, shown);
    KAVO_TRY(db.set_file_tags(task.file_id, matches, 1));
  }
  return db.set_ai_processed(task.file_id, store::kAiDone);
}

void run_consumer(AIReceiver rx, std::shared_ptr<store::Db> db, std::shared_ptr<EngineSlot> engine,
                  std::shared_ptr<TagCache> tag_cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                  std::shared_ptr<AIControl> control, base::EventSink* app, ConsumerTiming timing) {
  std::uint64_t done = 0;
  Clock::time_point last_emit = Clock::now() - std::chrono::seconds(1);
  bool no_tags_logged = false;

  while (!tags_ready->load(std::memory_order_acquire)) {
    if (rx.closed()) return;
    std::this_thread::sleep_for(timing.tags_poll);
  }

  // Tasks the queue could not take (it drops sends when full) are found again
  // here: when the queue runs dry, the next page of pending files is looked up
  // and worked through, so every pending photo is embedded in one run.
  std::deque<AITask> backlog;
  std::int64_t cursor = 0;
  bool refill_due = true;
  std::unordered_set<std::int64_t> given_up;  // failed for good in this run

  auto refill = [&]() {
    for (int pass = 0; pass < 2 && backlog.empty(); ++pass) {
      if (pass == 1) {
        if (cursor == 0) break;
        cursor = 0;  // wrap once: pending files below the cursor, e.g. of dropped tasks
      }
      auto page = db->get_pending_ai_files_after(cursor, timing.refill_page);
      if (!page) return;
      const std::uint64_t gen = control->generation.load(std::memory_order_acquire);
      for (auto& [id, path] : *page) {
        cursor = id;
        if (given_up.count(id)) continue;
        backlog.push_back(AITask{std::move(path), std::nullopt, id, gen, false});
      }
    }
  };
  auto still_pending = [&](std::int64_t id) {
    auto r = db->get_pending_ai_files_after(id - 1, 1);
    return r.ok() && !r->empty() && r->front().first == id;
  };

  // Decodes the next tasks' photos while the current one is embedded. Files
  // that already have an embedding are not decoded.
  InputLookahead lookahead(timing.lookahead, timing.lookahead_decoders,
                           [db](const AITask& t) -> std::optional<PreparedInput> {
                             auto has = db->has_embedding(t.file_id);
                             if (has.ok() && *has) return std::nullopt;
                             return AIEngine::prepare_image(t.path);
                           });
  // A slot whose lock is held is in use or being loaded: taken as loaded.
  auto engine_loaded = [&] {
    if (!engine->lock.try_lock()) return true;
    const bool loaded = engine->engine != nullptr;
    engine->lock.unlock();
    return loaded;
  };
  auto plan_ahead = [&] {
    if (timing.lookahead == 0) return;
    std::vector<AITask> next = rx.peek(timing.lookahead);
    for (std::size_t i = 0; i < backlog.size() && next.size() < timing.lookahead; ++i)
      next.push_back(backlog[i]);
    lookahead.plan(next, control->generation.load(std::memory_order_acquire));
  };

  std::int64_t last_remaining = 0;
  bool last_tagging = false;
  auto emit_progress = [&](std::int64_t remaining, bool tagging) {
    Json p = Json::object();
    p["done"] = done;
    p["remaining"] = remaining;
    p["tagging"] = tagging;
    try {
      app->emit("ai-queue-status", p);
    } catch (...) {
    }
    last_emit = Clock::now();
    last_remaining = remaining;
    last_tagging = tagging;
  };

  for (;;) {
    std::optional<AITask> task = rx.try_recv();
    if (!task) {
      if (backlog.empty() && refill_due) {
        refill();
        refill_due = false;
      }
      while (!backlog.empty() && !task) {
        AITask t = std::move(backlog.front());
        backlog.pop_front();
        if (still_pending(t.file_id)) task = std::move(t);
      }
    }
    if (!task) {
      // The last event said work remained (skipped backlog entries): say it is done.
      if (app && last_remaining != 0) {
        emit_progress(0, last_tagging);
      }
      runtime::release_free_memory_soon();  // the queue ran dry: so did its decodes
      task = rx.recv();
      if (!task) return;  // closed and empty
    }
    refill_due = true;

    if (task->generation < control->generation.load(std::memory_order_acquire)) continue;

    InputLookahead::Pending pending = lookahead.take(*task);
    // Decoding ahead only pays while an engine will use the inputs; without
    // one they would be held for as long as no model comes. With decodes
    // started in the pause, the plan here only starts a look-ahead that holds
    // nothing (the first task of a burst): the next ones get their decodes
    // when this attempt ends.
    bool planned = engine_loaded();
    if (planned && (!timing.decode_in_pause || lookahead.held() == 0)) plan_ahead();

    for (;;) {
      {
        base::MutexLock g(engine->lock);
        if (engine->engine) break;
      }
      if (pending || lookahead.held() > 0) {
        pending = {};
        lookahead.clear();
        planned = false;
        runtime::release_free_memory_soon();
      }
      if (timing.on_no_engine) timing.on_no_engine(lookahead.held());
      if (rx.closed()) return;
      std::this_thread::sleep_for(timing.engine_wait);
    }
    if (!planned) plan_ahead();

    const bool tagging = task->tag;
    // Waited for outside the engine lock. Only the first attempt that runs
    // uses it; a retry decodes the photo again, as a first attempt would.
    std::optional<PreparedInput> prepared;
    if (pending) prepared = pending.get();
    int attempts = 0;
    for (;;) {
      Status r = Err("engine not ready");
      {
        base::MutexLock g(engine->lock);
        if (engine->engine) {
          r = process_one(*engine->engine, *tag_cache, *db, *task, no_tags_logged, &prepared);
          prepared.reset();
        }
      }
      if (r.ok()) break;
      ++attempts;
      if (attempts > 3) {
        base::log_error(kTarget, "AI task failed permanently for file {} ({}): {}", task->file_id,
                   task->path, r.error());
        given_up.insert(task->file_id);
        break;
      }
      const auto delay = timing.retry[attempts - 1];
      base::log_warn(kTarget, "AI task failed (attempt {}) for {}: {}; retrying in {}s", attempts,
                task->path, r.error(),
                std::chrono::duration_cast<std::chrono::seconds>(delay).count());
      std::this_thread::sleep_for(delay);
    }

    if (timing.decode_in_pause && timing.lookahead > 0) plan_ahead();
    std::this_thread::sleep_for(timing.pause);
    ++done;
    if (done % 20 == 0) base::log_info(kTarget, "AI queue: {} files processed", done);

    if (app) {
      const auto remaining = static_cast<std::int64_t>(rx.len() + backlog.size());
      if (remaining == 0 || Clock::now() - last_emit >= timing.emit_spacing)
        emit_progress(remaining, tagging);
    }
  }
}

}  // namespace kavo::ai
