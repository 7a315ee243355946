// The model state reported by get_ai_status.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kavo::ai {

struct ModelStatus {
  enum class Kind { Locked, Degraded };
  Kind kind;
  std::string text;  // the backend label (Locked) or the message (Degraded)

  static ModelStatus Locked(std::string backend) { return {Kind::Locked, std::move(backend)}; }
  static ModelStatus Degraded(std::string message) { return {Kind::Degraded, std::move(message)}; }
};

struct ModelStatusSlot {
  std::mutex lock;
  std::optional<ModelStatus> status;
};

}  // namespace kavo::ai
