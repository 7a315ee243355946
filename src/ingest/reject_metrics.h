// Reject metrics: closed eyes (from stored image embeddings, while an engine
// is loaded) and over- or under-exposure (from the cached thumbnail or the
// image itself). The compute_reject_metrics command runs the stages on a
// worker, the exposure pass on the blocking pool, one run at a time
// (AppState::reject_running); every function may be called from any thread
// and uses `db`, `slot` and `app` only during the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::base {
class EventSink;
}  // namespace kavo::base
namespace kavo::ai {
struct EngineSlot;
}  // namespace kavo::ai

namespace kavo::ingest {

inline constexpr const char* kRejectRuleVersion = "over=0.20,under=0.20/160,eyes=0.11";
inline constexpr const char* kClosedEyesText = "closed eyes";

struct Exposure {
  bool over = false;
  bool under = false;
};

// Never fails: an image that cannot be decoded is neither.
Exposure analyze_exposure(const std::string& path);

// The cached thumbnail of `path` under its current modification time, else
// `path` itself. Never creates a thumbnail.
std::string thumbnail_or_original(const std::filesystem::path& thumb_dir, const std::string& path);

// The text embedding of `text` from the engine in `slot`, computed while the
// slot's lock is held: nullopt when no engine is loaded, else the embedding
// or the engine error's display text. Defined beside the engine.
std::optional<Result<std::vector<float>>> embed_text_in_slot(ai::EngineSlot& slot, const std::string& text);

// Writes eyes_closed for every due file from the text embedding.
Status run_eyes_stage(store::Db& db, const std::vector<float>& text);

// The exposure pass with its progress events.
Status run_exposure_stage(const std::filesystem::path& data_dir, store::Db& db,
                          base::EventSink& app, std::int64_t total);

}  // namespace kavo::ingest
