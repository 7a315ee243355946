// The tag cache: the text embedding of every custom tag, so that the AI
// queue only computes dot products.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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
  std::mutex rebuild_serial;
  std::shared_mutex lock;
  std::vector<TagVec> tags;  // custom-tag order; replaced whole; guarded by lock
};

// Re-embeds every custom tag and swaps the result in. Rebuilds run one at a
// time, so the cache always ends up matching the tags as last stored. Called
// by the custom-tag commands on workers, the engine load task and the
// warm-up task; it holds engine->lock while it embeds. `db` is used only
// during the call.
void rebuild_tag_cache(store::Db& db, const std::shared_ptr<EngineSlot>& engine,
                       const std::shared_ptr<TagCache>& cache);

// A copy of the cache's entries, taken under the shared lock; any thread.
std::vector<TagVec> snapshot(TagCache& cache);

}  // namespace kavo::ai
