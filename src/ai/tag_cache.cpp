// The tag cache (tag_cache.h) and its start-up warm-up (tag_warmup.h).
#include <cmath>
#include <thread>

#include "ai/engine.h"
#include "ai/model_status.h"
#include "ai/tag_cache.h"
#include "ai/tag_warmup.h"
#include "base/unicode_text.h"
#include "store/db.h"
#include "base/log.h"
#include "ai/engine_slot.h"

namespace kavo::ai {
namespace {
// Fills the cache of tag vectors and opens the way for its users at start-up. A rebuild reads the
// tags from the store, embeds their names into a local list under the engine's lock, then
// exchanges that list under the writer lock, so snapshot waits only for the exchange and not for
// the embedding.
constexpr const char* kTarget = "kavo";
}  // namespace

void rebuild_tag_cache(store::Db& db, const std::shared_ptr<EngineSlot>& engine,
                       const std::shared_ptr<TagCache>& cache) {
  base::MutexLock serial(cache->rebuild_serial);
  auto tags = db.get_custom_tags();
  if (!tags) {
    base::log_warn(kTarget, "tag cache: get_custom_tags failed: {}", tags.error());
    return;
  }
  // Stays empty when no engine is loaded; the swap below then empties the cache instead of keeping
  // earlier vectors.
  std::vector<TagVec> fresh;
  {
    base::MutexLock g(engine->lock);
    if (engine->engine) {
      for (const auto& t : *tags) {
        auto v = engine->engine->embed_text(t.name);
        if (!v) {
          base::log_warn(kTarget, "tag cache: embed_text({}) failed: {}", t.name, v.error().to_string());
          continue;
        }
        fresh.push_back({t.name, std::move(*v), t.threshold});
      }
    }
  }
  size_t n;
  {
    base::WriterLock w(cache->lock);
    cache->tags = std::move(fresh);
    n = cache->tags.size();
  }
  base::log_info(kTarget, "tag cache: {} tags embedded", n);
}

std::vector<TagVec> snapshot(TagCache& cache) {
  base::ReaderLock r(cache.lock);
  return cache.tags;
}

void warm_tag_cache(std::shared_ptr<EngineSlot> engine, store::Db& db,
                    std::shared_ptr<TagCache> cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                    int looks, std::chrono::milliseconds wait) {
  // From now on every successful engine load rebuilds the cache too.
  set_reload_tag_cache(*engine, cache);
  // Gives up after `looks` tries; the rebuild and the flag follow even without an engine.
  for (int i = 0; i < looks; ++i) {
    {
      base::MutexLock g(engine->lock);
      if (engine->engine) break;
    }
    std::this_thread::sleep_for(wait);
  }
  rebuild_tag_cache(db, engine, cache);
  // Release order lets a thread that loads the flag with acquire see the finished rebuild.
  tags_ready->store(true, std::memory_order_release);
}

}  // namespace kavo::ai
