// The engine slot: the one loaded AI engine, shared by the queue consumer,
// search, the tag cache and the reject metrics. Whoever holds `lock` may use
// or replace `engine`; it is held for a whole embedding, search or tag
// rebuild, and always taken before any other lock it nests with.
#pragma once

#include <memory>

#include "runtime/runtime.h"

namespace kavo::ai {
class AIEngine;

struct EngineSlot {
  runtime::AsyncMutex lock;
  std::shared_ptr<ai::AIEngine> engine;  // empty until a load succeeds; guarded by lock
};

}  // namespace kavo::ai
