// The engine slot: the one loaded AI engine, shared by the queue consumer,
// search, the tag cache and the reject metrics. Whoever holds `lock` may use
// or replace `engine`; it is held for a whole embedding, search or tag
// rebuild, and always taken before any other lock it nests with.
#pragma once

#include <memory>

#include "base/thread_annotations.h"
#include "runtime/runtime.h"

namespace kavo::ai {

class AIEngine;
struct TagCache;

struct EngineSlot {
  runtime::AsyncMutex lock;
  std::shared_ptr<AIEngine> engine GUARDED_BY(lock);  // empty until a load succeeds

  // The tag cache every successful load into this slot rebuilds (set by the
  // tag-cache warm-up; loads before that rebuild nothing). Not owned: the
  // cache is the application's. reload_lock is taken alone.
  base::Mutex reload_lock;
  std::weak_ptr<TagCache> reload_tag_cache GUARDED_BY(reload_lock);
};

// Whether an engine is loaded, without waiting for the lock: a slot whose
// lock is held is at work (an embedding, or a load swapping one in) and
// counts as loaded. Any thread.
inline bool engine_loaded(EngineSlot& slot) {
  if (!slot.lock.try_lock()) return true;
  const bool loaded = slot.engine != nullptr;
  slot.lock.unlock();
  return loaded;
}

}  // namespace kavo::ai
