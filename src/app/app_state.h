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
#include "ai/tag_cache.h"
#include "ingest/watcher.h"
#include "runtime/runtime.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
class MockSkill;
}  // namespace kavo::ai

namespace kavo::app {

struct AppState {
  std::shared_ptr<store::Db> db;
  std::shared_ptr<ai::MockSkill> skill;
  std::filesystem::path data_dir;
  std::filesystem::path model_dir;
  ai::AISender ai_tx;
  std::shared_ptr<ai::AIControl> ai_control;
  std::shared_ptr<ai::EngineSlot> engine;
  std::shared_ptr<ai::TagCache> tag_cache;
  std::shared_ptr<ai::ModelStatusSlot> model_status;
  std::shared_ptr<ingest::WatcherSlot> watcher;
  std::shared_ptr<std::atomic<bool>> reject_running;
};

// rebuild_watcher (ingest/watcher.h) over the state's own handles.
inline void rebuild_watcher(const std::shared_ptr<AppState>& state, base::EventSink& sink) {
  ingest::rebuild_watcher(*state->watcher, state->db, state->ai_tx, state->ai_control, sink);
}

}  // namespace kavo::app
