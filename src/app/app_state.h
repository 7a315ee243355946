// AppState: the one managed state object. Every command receives it; every
// background task holds clones of the handles it uses.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ai/model_status.h"
#include "ai/queue.h"
#include "ai/tag_cache.h"
#include "runtime/runtime.h"

namespace kavo {

class Db;
class FileWatcher;
namespace ai {
class AIEngine;
class MockSkill;
}  // namespace ai

// The engine slot: held for a whole embedding, search or tag rebuild; always
// taken before any other lock it nests with.
struct EngineSlot {
  rt::AsyncMutex lock;
  std::shared_ptr<ai::AIEngine> engine;  // empty until a load succeeds
};

// Held across a whole watcher rebuild.
struct WatcherSlot {
  std::mutex lock;
  std::shared_ptr<FileWatcher> watcher;
};

struct AppState {
  std::shared_ptr<Db> db;
  std::shared_ptr<ai::MockSkill> skill;
  std::filesystem::path data_dir;
  std::filesystem::path model_dir;
  ai::AiSender ai_tx;
  std::shared_ptr<ai::AIControl> ai_control;
  std::shared_ptr<EngineSlot> engine;
  std::shared_ptr<ai::TagCache> tag_cache;
  std::shared_ptr<ai::ModelStatusSlot> model_status;
  std::shared_ptr<WatcherSlot> watcher;
  std::shared_ptr<std::atomic<bool>> reject_running;
};

}  // namespace kavo
