// The start-up task that fills the tag cache and opens the AI queue.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
struct EngineSlot;
struct TagCache;

// Waits for an engine (`looks` looks, `wait` apart: 120 x 1 s in the
// product), rebuilds the cache, then sets tags_ready. Runs on a task of its
// own that setup spawns; it shares `engine`, `cache` and `tags_ready`, and
// `db` must outlive it (setup's task holds the store's shared_ptr).
void warm_tag_cache(std::shared_ptr<EngineSlot> engine, store::Db& db,
                    std::shared_ptr<TagCache> cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                    int looks = 120, std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace kavo::ai
