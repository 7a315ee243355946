// The closed-eyes check's way into the AI engine. Until the engine is built
// no engine is ever loaded, so the check is skipped.
#include "main/app_state.h"
#include "scanner/reject_metrics.h"

namespace kavo::rejects {

std::optional<Result<std::vector<float>>> embed_text_in_slot(EngineSlot& slot, const std::string&) {
  std::lock_guard g(slot.lock);
  return std::nullopt;
}

}  // namespace kavo::rejects
