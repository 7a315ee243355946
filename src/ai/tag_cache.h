// The tag cache: the text embedding of every custom tag, so that the AI
// queue only computes dot products.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
struct EngineSlot;
}  // namespace kavo::ai

namespace kavo::ai {

struct TagVec {
  std::string name;           // the custom tag's name as stored
  std::vector<float> vector;  // embed_text of the name, L2-normalised
  double threshold = 0.0;
};

struct TagCache {
  std::shared_mutex lock;
  std::vector<TagVec> tags;  // custom-tag order; replaced whole
};

// Re-embeds every custom tag and swaps the result in. Rebuilds run one at a
// time, so the cache always ends up matching the tags as last stored.
void rebuild_tag_cache(const std::shared_ptr<store::Db>& db, const std::shared_ptr<EngineSlot>& engine,
                       const std::shared_ptr<TagCache>& cache);

// A copy of the cache's entries.
std::vector<TagVec> snapshot(TagCache& cache);

}  // namespace kavo::ai
