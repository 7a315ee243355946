// The model state reported by get_ai_status, and the engine's life cycle:
// model initialisation, engine loads and the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/thread_annotations.h"

namespace kavo::base {
class EventSink;
}  // namespace kavo::base
namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::ai {
struct EngineSlot;
struct TagCache;

struct ModelStatus {
  enum class Kind { Locked, Degraded };
  Kind kind;
  std::string text;  // the backend label (Locked) or the reason (Degraded)

  static ModelStatus Locked(std::string backend) { return {Kind::Locked, std::move(backend)}; }
  static ModelStatus Degraded(std::string message) { return {Kind::Degraded, std::move(message)}; }
};

// The model state of the application, held by AppState; any thread.
struct ModelStatusSlot {
  // True while a model initialisation downloads or verifies the files.
  std::atomic<bool> downloading{false};
  base::Mutex lock;
  std::optional<ModelStatus> status GUARDED_BY(lock);
};

void set_status(ModelStatusSlot& slot, ModelStatus status) EXCLUDES(slot.lock);
// "unknown", "locked:{}" or "degraded: {}".
std::string status_text(ModelStatusSlot& slot) EXCLUDES(slot.lock);

// True when the engine's three model files are in `model_dir` (as files;
// their content is not checked). Any thread.
bool model_files_present(const std::filesystem::path& model_dir);

// The tag cache every successful engine load into `slot` rebuilds (set once
// by the tag-cache warm-up; loads started before that rebuild nothing).
void set_reload_tag_cache(EngineSlot& slot, const std::shared_ptr<TagCache>& cache);

// Reads "ai_provider", loads an engine on a task of its own, swaps it in and
// records the outcome; then rebuilds the tag cache. While the model files are
// missing nothing is loaded and the status is left as it is. Returns at once;
// the task shares `db`, `engine` and `status` until it ends.
void spawn_engine_load(std::filesystem::path model_dir, std::shared_ptr<store::Db> db,
                       std::shared_ptr<EngineSlot> engine, std::shared_ptr<ModelStatusSlot> status);
// The same load, run on the calling thread (the task body).
void load_engine_now(const std::filesystem::path& model_dir, store::Db& db,
                     const std::shared_ptr<EngineSlot>& engine,
                     const std::shared_ptr<ModelStatusSlot>& status);

// The model initialisation task: models checked or downloaded, status
// stored and sent, then an engine load (spawn_engine_load, which shares
// `db` beyond the call). `claimed`: the caller already swapped
// status->downloading to true for this task (init_models_claimed).
void run_model_init(base::EventSink* app, const std::filesystem::path& model_dir,
                    std::shared_ptr<ModelStatusSlot> status, std::shared_ptr<EngineSlot> engine,
                    std::shared_ptr<store::Db> db, bool claimed = false);

// Retries engine loads while no engine is in the slot and the model files
// are there: `rounds` looks, `every` apart (20 x 30 s in the product). Runs on its own thread for up to
// ten minutes and hands `db` to the loads it starts, so it shares it.
void engine_watchdog(const std::filesystem::path& model_dir, std::shared_ptr<EngineSlot> engine,
                     std::shared_ptr<ModelStatusSlot> status, std::shared_ptr<store::Db> db,
                     std::chrono::milliseconds every = std::chrono::seconds(30), int rounds = 20);

}  // namespace kavo::ai
