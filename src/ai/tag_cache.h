// The tag cache: the text embedding of every custom tag, so that the AI
// queue only computes dot products.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
struct EngineSlot;

struct TagVec {
  std::string name;           // the custom tag's name as stored
  std::vector<float> vector;  // embed_text of the name, L2-normalised
  double threshold = 0.0;
};

// Shared by the queue consumer, the commands and the rebuilds; held by
// AppState. Readers take `lock` shared; a rebuild holds `rebuild_serial` for
// its whole run and `lock` only for the swap.
struct TagCache {
  // Overlapping rebuilds (warm-up, engine loads, commands) run one at a time,
  // each reading the tags afresh, so the last one reflects the last change.
  base::Mutex rebuild_serial ACQUIRED_BEFORE(lock);
  base::SharedMutex lock;
  std::vector<TagVec> tags GUARDED_BY(lock);  // custom-tag order; replaced whole
};

// Re-embeds every custom tag and swaps the result in. Rebuilds run one at a
// time, so the cache always ends up matching the tags as last stored. Called
// by the custom-tag commands on workers, the engine load task and the
// warm-up task; it holds engine->lock while it embeds. `db` is used only
// during the call.
void rebuild_tag_cache(store::Db& db, const std::shared_ptr<EngineSlot>& engine,
                       const std::shared_ptr<TagCache>& cache) EXCLUDES(cache->rebuild_serial, cache->lock);

// A copy of the cache's entries, taken under the shared lock; any thread.
std::vector<TagVec> snapshot(TagCache& cache) EXCLUDES(cache.lock);

}  // namespace kavo::ai
