// The closed-eyes stage's use of the engine: the text embedding of
// "closed eyes", made while holding the engine slot.
#include "ai/engine.h"
#include "ai/engine_slot.h"
#include "ingest/reject_metrics.h"

namespace kavo::ingest {

std::optional<Result<std::vector<float>>> embed_text_in_slot(ai::EngineSlot& slot, const std::string& text) {
  base::MutexLock g(slot.lock);
  if (!slot.engine) return std::nullopt;  // no engine: the stage is skipped
  auto v = slot.engine->embed_text(text);
  if (!v) return Result<std::vector<float>>(Err(v.error().to_string()));
  return Result<std::vector<float>>(std::move(*v));
}

}  // namespace kavo::ingest
