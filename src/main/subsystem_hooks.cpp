/*
 * Connects the application's hooks to the subsystems: the start-up rescan and the watcher rebuild
 * are forwarded with their arguments. The remaining hooks return at once without touching what
 * they are given, and make_skill answers null.
 */
#include "main/subsystem_hooks.h"

#include "ai/queue.h"
#include "scanner/startup_rescan.h"
#include "watcher/watcher.h"

namespace kavo::hooks {

void run_consumer(ai::AiReceiver, std::shared_ptr<Db>, std::shared_ptr<EngineSlot>,
                  std::shared_ptr<ai::TagCache>, TagsReady, std::shared_ptr<ai::AIControl>, AppHandle&) {}
void init_models_async(AppHandle&, std::shared_ptr<ai::ModelStatusSlot>, std::filesystem::path,
                       std::shared_ptr<EngineSlot>, std::shared_ptr<Db>) {}
void engine_watchdog(std::filesystem::path, std::shared_ptr<EngineSlot>,
                     std::shared_ptr<ai::ModelStatusSlot>, std::shared_ptr<Db>) {}
void warm_tag_cache(std::shared_ptr<EngineSlot>, std::shared_ptr<Db>, std::shared_ptr<ai::TagCache>,
                    TagsReady) {}

std::shared_ptr<ai::MockSkill> make_skill() { return nullptr; }

// Both database handles and the sender are handed on by move, so this frame keeps no share of them
// while the rescan runs.
void startup_rescan(AppHandle& app, std::filesystem::path data_dir, std::shared_ptr<Db> scan_db,
                    std::shared_ptr<Db> queue_db, ai::AiSender ai_tx, std::uint64_t generation) {
  scanner::startup_rescan(app, std::move(data_dir), std::move(scan_db), std::move(queue_db), std::move(ai_tx),
                          generation);
}

// The kavo:: qualifier matters: the bare name would find this function and call it again.
void rebuild_watcher(const std::shared_ptr<AppState>& state, AppHandle& app) { kavo::rebuild_watcher(state, app); }

}  // namespace kavo::hooks
