// The AI queue consumer: embeds each queued photo once, applies custom tags
// when asked, records the AI state and reports "ai-queue-status".
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/engine.h"
#include "ai/input_lookahead.h"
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
class AIEngine;
struct TagCache;

struct ConsumerTiming {
  // After every task; keeps the background load on the machine and on the
  // engine lock low. The product keeps 100 ms; benchmarks measure with 0.
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds engine_wait{5000};  // between looks for an engine
  std::chrono::milliseconds tags_poll{100};     // while the tag cache warms up
  std::chrono::milliseconds emit_spacing{300};
  std::array<std::chrono::milliseconds, 3> retry{std::chrono::seconds(1), std::chrono::seconds(5),
                                                 std::chrono::seconds(10)};
  std::int64_t refill_page = 500;  // pending files looked up when the queue runs dry
  // Photos of the next tasks decoded ahead of the encoder on the blocking
  // pool (0 turns the look-ahead off), and how many decode at once: one per
  // core the vision encoder leaves to decoding.
  std::size_t lookahead = 2 * runtime::worker_count();
  std::size_t lookahead_decoders = decode_cores();
  // Decodes of further tasks start when an attempt ends, so that they run in
  // the pause while the encoder is idle, rather than when a task is taken,
  // beside the encoder's run (benchmarks compare both).
  bool decode_in_pause = true;
  // Called on the consumer's thread each time it finds no engine, with the
  // inputs the look-ahead then holds (tests watch the wait with it).
  std::function<void(std::size_t held)> on_no_engine;
};

// Runs until the queue is closed, on the calling thread (a task of its own).
// `app` may be null (no events). Tasks are processed one at a time in queue
// order; only the photos of the next tasks are decoded ahead, on the blocking
// pool (see InputLookahead), and every store write, log line and event stays
// on this thread in the order of the tasks. While the slot holds no engine
// (no model yet, maybe never) nothing is decoded ahead or kept decoded.
void run_consumer(AIReceiver rx, std::shared_ptr<store::Db> db, std::shared_ptr<EngineSlot> engine,
                  std::shared_ptr<TagCache> tag_cache, std::shared_ptr<std::atomic<bool>> tags_ready,
                  std::shared_ptr<AIControl> control, base::EventSink* app, ConsumerTiming timing = {});

// One attempt at one task, with the engine slot's lock held by the caller.
// `prepared`, when given and holding a value, is the task's photo decoded
// ahead: the first embedding the attempt needs uses it (and empties it) in
// place of decoding `task.path`; a decode error in it counts as that
// embedding's error.
Status process_one(const AIEngine& engine, TagCache& cache, store::Db& db, const AITask& task,
                   bool& no_tags_logged, std::optional<PreparedInput>* prepared = nullptr);

}  // namespace kavo::ai
