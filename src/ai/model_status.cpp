/*
 * Takes the AI engine from model files on disk to a live object in the shared slot and records how
 * that went. Model initialisation checks or fetches the files and then starts a load; a load
 * builds the engine without holding the slot's lock, swaps it in, sets the status and has the tag
 * cache rebuilt. The watchdog polls the slot and starts another load while it is empty. The engine
 * slot and the status slot have separate locks, and no function here holds both at once.
 */
#include <exception>
#include <thread>

#include "ai/downloader.h"
#include "ai/engine.h"
#include "ai/model_status.h"
#include "ai/tag_cache.h"
#include "store/db.h"
#include "base/log.h"
#include "ai/engine_slot.h"
#include "runtime/runtime.h"

namespace kavo::ai {
namespace {

constexpr const char* kTarget = "kavo";

// The slot does not own the cache, so this may return null: no cache was set yet, or its last
// owner is gone. The lock is released before the rebuild starts.
std::shared_ptr<TagCache> reload_cache(EngineSlot& slot) {
  base::MutexLock g(slot.reload_lock);
  return slot.reload_tag_cache.lock();
}

}  // namespace

bool model_files_present(const std::filesystem::path& model_dir) {
  for (const char* file : {kVisionModelFile, kTextModelFile, kTokenizerFile}) {
    // With an error code, a missing or unreadable path yields false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model_dir / file, ec)) return false;
  }
  return true;
}

void set_status(ModelStatusSlot& slot, ModelStatus status) {
  base::MutexLock g(slot.lock);
  slot.status = std::move(status);
}

std::string status_text(ModelStatusSlot& slot) {
  base::MutexLock g(slot.lock);
  // Nothing has called set_status yet.
  if (!slot.status) return "unknown";
  if (slot.status->kind == ModelStatus::Kind::Locked) return "locked:" + slot.status->text;
  return "degraded: " + slot.status->text;
}

void set_reload_tag_cache(EngineSlot& slot, const std::shared_ptr<TagCache>& cache) {
  base::MutexLock g(slot.reload_lock);
  slot.reload_tag_cache = cache;
}

void load_engine_now(const std::filesystem::path& model_dir, store::Db& db,
                     const std::shared_ptr<EngineSlot>& engine,
                     const std::shared_ptr<ModelStatusSlot>& status) {
  // Without the files a load can only fail on them, and its error would
  // replace the reason they are missing (the download's error, in the
  // status). The next load follows the next download.
  if (!model_files_present(model_dir)) {
    base::log_info(kTarget, "AI engine load skipped: the model files are missing");
    return;
  }
  std::string provider = "auto";
  // A failed read and a setting that was never stored both keep "auto".
  if (auto v = db.get_setting("ai_provider"); v.ok() && v->has_value()) provider = **v;

  // Stays empty only if the load threw, which keeps an exception apart from an error the load
  // returned.
  std::optional<Result<std::pair<std::shared_ptr<AIEngine>, std::string>, AppError>> loaded;
  std::string panic;
  try {
    loaded.emplace(AIEngine::load(model_dir, provider));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic";
  }
  if (!loaded) {
    const std::string reason = "engine load panicked: " + panic +
                               " — check that the ONNX Runtime library (libonnxruntime.so.1) sits "
                               "next to the executable (README.md)";
    base::log_error(kTarget, "{}", reason);
    // Only the status changes on failure: an engine put in the slot by an earlier load stays there
    // and in use.
    set_status(*status, ModelStatus::Degraded(reason));
    return;
  }
  if (!loaded->ok()) {
    const std::string text = loaded->error().to_string();
    base::log_error(kTarget, "AI engine load failed: {}", text);
    set_status(*status, ModelStatus::Degraded(text));
    return;
  }
  auto [new_engine, label] = std::move(**loaded);
  {
    // Held for the swap alone. The queue consumer runs each attempt under this lock, so the swap
    // waits for a running attempt and cannot take the engine away beneath it.
    base::MutexLock g(engine->lock);
    engine->engine = std::move(new_engine);
  }
  base::log_info(kTarget, "AI engine loaded (backend={})", label);
  set_status(*status, ModelStatus::Locked(label));
  // Custom tags embedded while no engine was there are embedded now.
  if (auto cache = reload_cache(*engine)) rebuild_tag_cache(db, engine, cache);
}

void spawn_engine_load(std::filesystem::path model_dir, std::shared_ptr<store::Db> db,
                       std::shared_ptr<EngineSlot> engine, std::shared_ptr<ModelStatusSlot> status) {
  runtime::spawn([model_dir = std::move(model_dir), db = std::move(db), engine = std::move(engine),
             status = std::move(status)](const runtime::CancelToken&) {
    load_engine_now(model_dir, *db, engine, status);
  });
}

void run_model_init(base::EventSink* app, const std::filesystem::path& model_dir,
                    std::shared_ptr<ModelStatusSlot> status, std::shared_ptr<EngineSlot> engine,
                    std::shared_ptr<store::Db> db, bool claimed) {
  auto r = claimed ? init_models_claimed(app, model_dir, status->downloading)
                   : init_models_async(app, model_dir, status->downloading);
  // A success here is reported before any engine exists; the load started below later overwrites
  // the stored status with its own outcome.
  ModelStatus s = r.ok() ? ModelStatus::Locked(*r) : ModelStatus::Degraded(r.error());
  set_status(*status, s);
  emit_model_status(app, s);
  if (r.ok()) {
    base::log_info(kTarget, "models verified — loading engine");
    // The shared pointers are moved away, so this has to stay their last use.
    spawn_engine_load(model_dir, std::move(db), std::move(engine), std::move(status));
  }
}

void engine_watchdog(const std::filesystem::path& model_dir, std::shared_ptr<EngineSlot> engine,
                     std::shared_ptr<ModelStatusSlot> status, std::shared_ptr<store::Db> db,
                     std::chrono::milliseconds every, int rounds) {
  // Sleeping first gives a load already under way one interval to finish. Rounds spent without
  // model files count too: with 20 rounds of 30 s the watch ends after about 600 s, and files
  // arriving later are loaded by the initialisation that fetched them.
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(every);
    bool loaded;
    {
      base::MutexLock g(engine->lock);
      loaded = engine->engine != nullptr;
    }
    if (loaded) return;
    if (!model_files_present(model_dir)) continue;  // see load_engine_now
    base::log_warn(kTarget, "engine not loaded yet — retrying engine load");
    spawn_engine_load(model_dir, db, engine, status);
  }
  base::log_error(kTarget,
             "engine watchdog gave up after 10 minutes — AI features offline (see settings model "
             "status / debug log)");
}

}  // namespace kavo::ai
