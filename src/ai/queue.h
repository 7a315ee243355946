// The AI task queue: the one channel between the code that finds photos and
// the consumer that embeds and tags them. Senders are copies of AppState's
// ai_tx, used from any thread (commands, scans, the watcher); the one
// receiver belongs to the consumer's task. A task owns its texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace kavo::ai {

constexpr std::size_t kAiQueueCapacity = 1000;

struct AITask {
  std::string path;                              // display path of the file
  std::optional<std::vector<std::string>> tags;  // restrict matching to these names
  std::int64_t file_id = 0;
  std::uint64_t generation = 0;  // AIControl::generation when queued
  bool tag = false;              // match custom tags after embedding
};

// Removing a folder bumps the generation; the consumer drops older tasks.
struct AIControl {
  std::atomic<std::uint64_t> generation{0};
};

using AISender = runtime::Sender<AITask>;
using AIReceiver = runtime::Receiver<AITask>;

// Display texts of a refused send.
constexpr const char* kQueueFullText = "no available capacity";
constexpr const char* kQueueClosedText = "channel closed";

}  // namespace kavo::ai
