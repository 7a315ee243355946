// The tag cache, its warm-up, and the commands that change custom tags.
#include <cmath>
#include <thread>

#include "ai/engine.h"
#include "ai/model_status.h"
#include "ai/tag_cache.h"
#include "ai/tag_warmup.h"
#include "base/unicode_text.h"
#include "store/db.h"
#include "base/log.h"
#include "app/app_state.h"
#include "app/commands.h"

namespace kavo::ai {
namespace {
// Keeps the cached tag vectors in step with the custom tags in the store. Each command that adds,
// deletes or clears tags changes the store first and then calls rebuild_tag_cache, which reads the
// tags back, embeds their names under the engine's lock and replaces the cached list. The warm-up
// does the same once at start, after polling for an engine. Failures before the rebuild return
// early, while a failure inside it is only logged.
constexpr const char* kTarget = "kavo";
// Overlapping rebuilds (warm-up, engine loads, commands) run one at a time,
// each reading the tags afresh, so the last one reflects the last change.
std::mutex g_rebuild_serial;
}  // namespace

void rebuild_tag_cache(const std::shared_ptr<Db>& db, const std::shared_ptr<EngineSlot>& engine,
                       const std::shared_ptr<TagCache>& cache) {
  std::lock_guard<std::mutex> serial(g_rebuild_serial);
  auto tags = db->get_custom_tags();
  if (!tags) {
    log::warn(kTarget, "tag cache: get_custom_tags failed: {}", tags.error());
    return;
  }
  // Built outside the cache's lock because embedding is slow; readers keep the old list until the
  // swap.
  std::vector<TagVec> fresh;
  {
    std::lock_guard<rt::AsyncMutex> g(engine->lock);
    if (engine->engine) {
      for (const auto& t : *tags) {
        auto v = engine->engine->embed_text(t.name);
        if (!v) {
          log::warn(kTarget, "tag cache: embed_text({}) failed: {}", t.name, v.error().to_string());
          // One tag that can't be embedded is left out of the cache, and the others still get in.
          continue;
        }
        fresh.push_back({t.name, std::move(*v), t.threshold});
      }
    }
  }
  size_t n;
  {
    std::unique_lock<std::shared_mutex> w(cache->lock);
    cache->tags = std::move(fresh);
    n = cache->tags.size();
  }
  log::info(kTarget, "tag cache: {} tags embedded", n);
}

std::vector<TagVec> snapshot(TagCache& cache) {
  std::shared_lock<std::shared_mutex> r(cache.lock);
  return cache.tags;
}

void warm_tag_cache(std::shared_ptr<EngineSlot> engine, std::shared_ptr<Db> db,
                    std::shared_ptr<TagCache> cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                    int looks, std::chrono::milliseconds wait) {
  // From now on every successful engine load rebuilds the cache too.
  set_reload_tag_cache(cache);
  for (int i = 0; i < looks; ++i) {
    {
      std::lock_guard<rt::AsyncMutex> g(engine->lock);
      // The break also releases the engine's lock, which rebuild_tag_cache takes again.
      if (engine->engine) break;
    }
    std::this_thread::sleep_for(wait);
  }
  rebuild_tag_cache(db, engine, cache);
  tags_ready->store(true, std::memory_order_release);
}

}  // namespace kavo::ai

namespace kavo::commands {

Result<Json> add_custom_tag(const State& s, const std::string& name, double threshold) {
  const std::string trimmed = ai::trim_unicode(name);
  if (trimmed.empty()) return Err("tag name is empty");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(threshold >= 0.01 && threshold <= 0.5)) return Err("threshold must be in [0.01, 0.5]");
  log::info("kavo", "add_custom_tag name={} threshold={}", trimmed, threshold);
  std::vector<float> vec;
  {
    // Embedding comes before the insert, so no tag is stored when the engine is absent or rejects
    // the name. The lock ends with this block because the rebuild below takes it itself.
    std::lock_guard<rt::AsyncMutex> g(s->engine->lock);
    if (!s->engine->engine) return Err("AI engine not ready");
    auto v = s->engine->engine->embed_text(trimmed);
    if (!v) return Err(v.error().to_string());
    vec = std::move(*v);
  }
  auto id = s->db->add_custom_tag(trimmed, vec, threshold);
  if (!id) return Err(id.error());
  ai::rebuild_tag_cache(s->db, s->engine, s->tag_cache);
  return Json(*id);
}

Result<Json> delete_custom_tag(const State& s, std::int64_t id) {
  log::info("kavo", "delete_custom_tag id={}", id);
  // Read before the deletion, since the name is needed afterwards to strip the tag from the
  // photos.
  auto name = s->db->get_custom_tag_name(id);
  if (!name) return Err(name.error());
  if (auto d = s->db->delete_custom_tag(id); !d) return Err(d.error());
  // A null name skips only the stripping; the rebuild still runs.
  if (*name) {
    log::info("kavo", "removing tag {} from all photos", log::quoted(**name));
    if (auto r = s->db->remove_tag_everywhere(**name); !r) return Err(r.error());
  }
  ai::rebuild_tag_cache(s->db, s->engine, s->tag_cache);
  return Json(nullptr);
}

Result<Json> clear_all_tags(const State& s) {
  log::info("kavo", "clear_all_tags");
  if (auto r = s->db->clear_all_tags(); !r) return Err(r.error());
  ai::rebuild_tag_cache(s->db, s->engine, s->tag_cache);
  return Json(nullptr);
}

Result<Json> get_ai_status(const State& s) { return Json(ai::status_text(*s->model_status)); }

Result<Json> set_ai_provider(const State& s, const std::string& provider) {
  if (provider != "auto" && provider != "gpu" && provider != "cpu" && provider != "coreml")
    return Err("invalid provider (auto|gpu|cpu|coreml)");
  log::info("kavo", "set_ai_provider {}", provider);
  if (auto r = s->db->set_setting("ai_provider", provider); !r) return Err(r.error());
  // Reached only once the setting is stored. The command reports success without looking at how
  // the load turns out.
  ai::spawn_engine_load(s->model_dir, s->db, s->engine, s->model_status);
  return Json(nullptr);
}

}  // namespace kavo::commands
