#include "main/subsystem_hooks.h"

#include "ai/queue.h"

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

void startup_rescan(AppHandle&, std::filesystem::path, std::shared_ptr<Db>, std::shared_ptr<Db>,
                    ai::AiSender, std::uint64_t) {}

void rebuild_watcher(const std::shared_ptr<AppState>&, AppHandle&) {}

}  // namespace kavo::hooks
