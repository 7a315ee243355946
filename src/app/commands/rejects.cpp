// The Rejects view: the reject metrics pass.
#include "app/commands/commands.h"

#include "ai/engine_slot.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "base/log.h"
#include "ingest/reject_metrics.h"
#include "runtime/blocking.h"
#include "store/db.h"

namespace kavo::app {

namespace fs = std::filesystem;

Result<Json> compute_reject_metrics(const State& s, AppHandle& app) {
  auto& running = *s->reject_running;
  // A call that arrives while a pass is running gets null at once, the same answer as a finished
  // pass.
  if (running.exchange(true, std::memory_order_acq_rel)) return Json(nullptr);
  // Declared only after the exchange succeeds, so a turned-away call cannot clear the running
  // pass's flag; the destructor also covers the early returns of KAVO_TRY.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false, std::memory_order_release); }
  } reset{running};
  base::log_info("kavo", "compute_reject_metrics");

  auto text = ingest::embed_text_in_slot(*s->engine, ingest::kClosedEyesText);
  // An empty result skips only the eyes stage; an error held inside it ends the command before the
  // exposure stage.
  if (text) {
    KAVO_TRY_ASSIGN(const auto embedding, std::move(*text));
    KAVO_TRY(ingest::run_eyes_stage(*s->db, embedding));
  }
  KAVO_TRY_ASSIGN(const std::int64_t t, s->db->count_files_missing_exposure());
  auto db = s->db;
  fs::path data_dir = s->data_dir;
  base::EventSink* appp = &app;
  KAVO_TRY(runtime::run_blocking([data_dir, db, appp, t]() -> Result<bool> {
    KAVO_TRY(ingest::run_exposure_stage(data_dir, *db, *appp, t));
    return true;
  }));
  return Json(nullptr);
}

}  // namespace kavo::app
