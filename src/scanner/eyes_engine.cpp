// The closed-eyes check's way into the AI engine: the text embedding is
// computed while the engine slot's lock is held.
#include "ai/engine.h"
#include "error.h"
#include "main/app_state.h"
#include "scanner/reject_metrics.h"

namespace kavo::rejects {

std::optional<Result<std::vector<float>>> embed_text_in_slot(EngineSlot& slot, const std::string& text) {
  std::lock_guard g(slot.lock);
  if (!slot.engine) return std::nullopt;
  auto r = slot.engine->embed_text(text);
  if (!r.ok()) return Result<std::vector<float>>(Err(r.error().to_string()));
  return Result<std::vector<float>>(std::move(*r));
}

}  // namespace kavo::rejects
