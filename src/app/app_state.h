// AppState: the one managed state object. Every command receives it; every
// background task holds clones of the handles it uses.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/engine_slot.h"
#include "ai/model_status.h"
#include "ai/queue.h"
#include "ai/search.h"
#include "ai/tag_cache.h"
#include "ingest/watcher.h"
#include "runtime/runtime.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
class SynonymSearch;
}  // namespace kavo::ai

namespace kavo::app {

// Made once by setup (tests make their own) and shared by every command and
// background task through a shared_ptr; never copied. Each member is either
// constant after setup or carries its own synchronisation, so AppState itself
// has no lock.
struct AppState {
  // Constant after setup: the handles below are set once, before the first
  // command, and never reassigned; what they point to is shared with the
  // background tasks, each behind its own lock (see their headers).
  std::shared_ptr<store::Db> db;                      // internally locked
  std::shared_ptr<ai::SynonymSearch> synonym_search;  // immutable
  std::filesystem::path data_dir;
  std::filesystem::path model_dir;
  ai::AISender ai_tx;                                 // channel, any thread
  std::shared_ptr<ai::AIControl> ai_control;          // atomics
  std::shared_ptr<ai::EngineSlot> engine;             // protected by engine->lock
  std::shared_ptr<ai::TagCache> tag_cache;            // protected by tag_cache->lock
  std::shared_ptr<ai::ModelStatusSlot> model_status;  // protected by model_status->lock
  std::shared_ptr<ingest::WatcherSlot> watcher;       // protected by watcher->lock

  // The library's embeddings for semantic search, filled on the first query;
  // protected by its own lock (ai/search.h).
  ai::EmbeddingMatrix search_matrix;

  // Atomics.
  std::shared_ptr<std::atomic<bool>> reject_running;  // a reject-metrics run is at work
};

// rebuild_watcher (ingest/watcher.h) over the state's own handles.
inline void rebuild_watcher(const std::shared_ptr<AppState>& state, base::EventSink& sink) {
  ingest::rebuild_watcher(*state->watcher, state->db, state->ai_tx, state->ai_control, sink);
}

}  // namespace kavo::app
