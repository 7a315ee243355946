// The start-up work of later subsystems, as setup_app calls it. Each hook
// does nothing (or returns an empty value) until its subsystem fills it in;
// setup_app starts the task bodies on the runtime itself.
//
//   run_consumer        AI helper: the AI queue consumer (ai::queue::run_consumer)
//   init_models_async   AI helper: model check/download, then engine load (ai::downloader)
//   engine_watchdog     AI helper: the engine watchdog
//   warm_tag_cache      AI helper: first tag-cache rebuild, then sets tags_ready
//   make_skill          AI helper: the synonym table of file-name search (MockSkill::new)
//   startup_rescan      ingest helper: the start-up rescan thread body
//   rebuild_watcher     ingest helper: fills the watcher slot from the library folders
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "ai/model_status.h"
#include "ai/queue.h"
#include "ai/tag_cache.h"

namespace kavo {

class Db;
class AppHandle;
struct AppState;
struct EngineSlot;
namespace ai {
class MockSkill;
}

using TagsReady = std::shared_ptr<std::atomic<bool>>;

namespace hooks {

// Task bodies: each runs until it ends by itself.
void run_consumer(ai::AiReceiver rx, std::shared_ptr<Db> db, std::shared_ptr<EngineSlot> engine,
                  std::shared_ptr<ai::TagCache> tag_cache, TagsReady tags_ready,
                  std::shared_ptr<ai::AIControl> control, AppHandle& app);
void init_models_async(AppHandle& app, std::shared_ptr<ai::ModelStatusSlot> status,
                       std::filesystem::path model_dir, std::shared_ptr<EngineSlot> engine,
                       std::shared_ptr<Db> db);
void engine_watchdog(std::filesystem::path model_dir, std::shared_ptr<EngineSlot> engine,
                     std::shared_ptr<ai::ModelStatusSlot> status, std::shared_ptr<Db> db);
void warm_tag_cache(std::shared_ptr<EngineSlot> engine, std::shared_ptr<Db> db,
                    std::shared_ptr<ai::TagCache> tag_cache, TagsReady tags_ready);

std::shared_ptr<ai::MockSkill> make_skill();

// Body of the start-up rescan thread; `scan_db` and `queue_db` are the two
// references the scan and the AI queueing each hold.
void startup_rescan(AppHandle& app, std::filesystem::path data_dir, std::shared_ptr<Db> scan_db,
                    std::shared_ptr<Db> queue_db, ai::AiSender ai_tx, std::uint64_t generation);

// Fills state->watcher or leaves it as it was; never fails.
void rebuild_watcher(const std::shared_ptr<AppState>& state, AppHandle& app);

}  // namespace hooks
}  // namespace kavo
