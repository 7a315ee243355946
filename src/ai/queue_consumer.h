// The AI queue consumer: embeds each queued photo once, applies custom tags
// when asked, records the AI state and reports "ai-queue-status".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ai/queue.h"
#include "base/result.h"

namespace kavo::base {
class EventSink;
}  // namespace kavo::base
namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
struct EngineSlot;
}  // namespace kavo::ai

namespace kavo::ai {

class AIEngine;
struct TagCache;

struct ConsumerTiming {
  std::chrono::milliseconds pause{100};        // after every task
  std::chrono::milliseconds engine_wait{5000};  // between looks for an engine
  std::chrono::milliseconds tags_poll{100};     // while the tag cache warms up
  std::chrono::milliseconds emit_spacing{300};
  std::array<std::chrono::milliseconds, 3> retry{std::chrono::seconds(1), std::chrono::seconds(5),
                                                 std::chrono::seconds(10)};
  std::int64_t refill_page = 500;  // pending files looked up when the queue runs dry
};

// Runs until the queue is closed. `app` may be null (no events).
void run_consumer(AIReceiver rx, std::shared_ptr<store::Db> db, std::shared_ptr<EngineSlot> engine,
                  std::shared_ptr<TagCache> tag_cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                  std::shared_ptr<AIControl> control, base::EventSink* app, ConsumerTiming timing = {});

// One attempt at one task, with the engine slot's lock held by the caller.
Status process_one(const AIEngine& engine, TagCache& cache, store::Db& db, const AITask& task,
                   bool& no_tags_logged);

}  // namespace kavo::ai
