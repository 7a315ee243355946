// The Settings view: stored settings, debug mode and the log lines, AI status
// and provider, the thumbnail cache, the update check, restart; and the
// page's own diagnostics.
#include "app/commands/commands.h"

#include <algorithm>

#include "ai/model_status.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands/results.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "media/thumbnail.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "update/update.h"

namespace kavo::app {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kavo";
constexpr std::uint64_t kDefaultLogLines = 200;
constexpr std::uint64_t kMaxLogLines = 1000;
}  // namespace

Result<Json> get_setting(const State& s, const std::string& key) {
  KAVO_TRY_ASSIGN(const auto v, s->db->get_setting(key));
  return v ? Json(*v) : Json(nullptr);
}

Result<Json> set_setting(const State& s, const std::string& key, const std::string& value) {
  base::log_info(kTarget, "set_setting {}={}", key, value);
  return null_result(s->db->set_setting(key, value));
}

Result<Json> set_debug_mode(const State& s, bool enabled) {
  KAVO_TRY(s->db->set_setting("debug", enabled ? "1" : "0"));
  if (enabled) {
    base::set_log_max_level(base::LogLevel::Info);
    base::log_info(kTarget, "debug mode {}", "on");
  } else {
    base::set_log_max_level(base::LogLevel::Error);
  }
  return Json(nullptr);
}

Json get_logs(std::optional<std::uint64_t> limit) {
  std::uint64_t n = limit ? std::min(*limit, kMaxLogLines) : kDefaultLogLines;
  return Json(base::log_snapshot(static_cast<std::size_t>(n)));
}

Json report_js_event(const std::string& kind, const std::string& message) {
  base::log_info(kTarget, "[webview:{}] {}", kind, message);
  return Json(nullptr);
}

Json report_renderer(AppHandle& app, const std::string& renderer) {
  base::log_info(kTarget, "webview renderer: {}", renderer);
  std::optional<std::string> found = app.gl_renderer();
  return found ? Json(*found) : Json(nullptr);
}

Result<Json> get_ai_status(const State& s) { return Json(ai::status_text(*s->model_status)); }

Result<Json> retry_models(const State& s, AppHandle& app) {
  // A download at work already answers for itself. The flag is taken here,
  // not in the task: a second Retry before the task has started finds it
  // taken, instead of starting a second initialisation that would report
  // "models not ready" while the first still downloads, or after its outcome.
  auto& downloading = s->model_status->downloading;
  if (downloading.exchange(true, std::memory_order_acq_rel)) return Json(false);
  base::log_info("kavo", "retry_models");
  base::EventSink* sink = &app;
  try {
    // Counted as background work: whoever ends `app` waits for it to stop
    // sending download events there.
    runtime::spawn([sink, dir = s->model_dir, status = s->model_status, engine = s->engine, db = s->db,
                    job = std::make_shared<runtime::BackgroundJob>()](const runtime::CancelToken&) {
      ai::run_model_init(sink, dir, status, engine, db, true);
    });
  } catch (...) {
    downloading.store(false, std::memory_order_release);  // no task: a later Retry may start one
    throw;
  }
  return Json(true);
}

Result<Json> set_ai_provider(const State& s, const std::string& provider) {
  if (provider != "auto" && provider != "gpu" && provider != "cpu" && provider != "coreml")
    return Err("invalid provider (auto|gpu|cpu|coreml)");
  base::log_info("kavo", "set_ai_provider {}", provider);
  KAVO_TRY(s->db->set_setting("ai_provider", provider));
  ai::spawn_engine_load(s->model_dir, s->db, s->engine, s->model_status);
  return Json(nullptr);
}

Result<Json> clear_cache(const State& s) {
  fs::path dir = media::thumbnail_dir(s->data_dir);
  KAVO_TRY(runtime::run_blocking([dir]() -> Result<bool> {
    KAVO_TRY(media::clear_thumbnail_dir(dir));
    return true;
  }));
  return Json(nullptr);
}

Json check_update() { return Json(update::check_update(std::string(update::configured_update_base()))); }

[[noreturn]] void restart_app(AppHandle& app) {
  base::log_info("kavo", "restart_app");
  app.restart();
  std::abort();  // restart() does not return
}

}  // namespace kavo::app
