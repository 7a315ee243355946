#include "app/subsystem_hooks.h"

#include "ai/model_status.h"
#include "ai/queue.h"
#include "ai/queue_consumer.h"
#include "ai/search.h"
#include "ai/tag_warmup.h"
#include "ingest/startup_rescan.h"
#include "ingest/watcher.h"

namespace kavo::hooks {

void run_consumer(ai::AiReceiver rx, std::shared_ptr<Db> db, std::shared_ptr<EngineSlot> engine,
                  std::shared_ptr<ai::TagCache> tag_cache, TagsReady tags_ready,
                  std::shared_ptr<ai::AIControl> control, AppHandle& app) {
  ai::run_consumer(std::move(rx), std::move(db), std::move(engine), std::move(tag_cache),
                   std::move(tags_ready), std::move(control), &app);
}
void init_models_async(AppHandle& app, std::shared_ptr<ai::ModelStatusSlot> status,
                       std::filesystem::path model_dir, std::shared_ptr<EngineSlot> engine,
                       std::shared_ptr<Db> db) {
  ai::run_model_init(&app, model_dir, std::move(status), std::move(engine), std::move(db));
}
void engine_watchdog(std::filesystem::path model_dir, std::shared_ptr<EngineSlot> engine,
                     std::shared_ptr<ai::ModelStatusSlot> status, std::shared_ptr<Db> db) {
  ai::engine_watchdog(model_dir, std::move(engine), std::move(status), std::move(db));
}
void warm_tag_cache(std::shared_ptr<EngineSlot> engine, std::shared_ptr<Db> db,
                    std::shared_ptr<ai::TagCache> tag_cache, TagsReady tags_ready) {
  ai::warm_tag_cache(std::move(engine), std::move(db), std::move(tag_cache), std::move(tags_ready));
}

std::shared_ptr<ai::MockSkill> make_skill() { return ai::MockSkill::create(); }

void startup_rescan(AppHandle& app, std::filesystem::path data_dir, std::shared_ptr<Db> scan_db,
                    std::shared_ptr<Db> queue_db, ai::AiSender ai_tx, std::uint64_t generation) {
  scanner::startup_rescan(app, std::move(data_dir), std::move(scan_db), std::move(queue_db), std::move(ai_tx),
                          generation);
}

void rebuild_watcher(const std::shared_ptr<AppState>& state, AppHandle& app) { kavo::rebuild_watcher(state, app); }

}  // namespace kavo::hooks
