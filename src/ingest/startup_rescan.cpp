/*
 * Scans the library's folders one after another on a single thread and gathers the changed ids and
 * the vanished rows of all of them before acting on either. Changed files are offered to the AI
 * queue ahead of those still pending from before, and the two background jobs are spawned last.
 */
#include "ingest/startup_rescan.h"

#include "store/db.h"
#include "base/log.h"
#include "base/event_sink.h"
#include "ingest/exif.h"
#include "ingest/queue_ai_tasks.h"
#include "ingest/scanner.h"
#include "runtime/background.h"
#include "ingest/prewarm.h"
#include "media/thumbnail.h"

namespace kavo::ingest {

void startup_rescan(base::EventSink& app, std::filesystem::path data_dir, std::shared_ptr<store::Db> scan_db,
                    std::shared_ptr<store::Db> queue_db, ai::AISender ai_tx, std::uint64_t generation) {
  // Lives until the function returns, so the whole rescan counts as background work.
  runtime::BackgroundJob job;
  std::vector<std::int64_t> ids;
  auto folders = scan_db->get_folders();
  if (folders.ok()) {
    // Rows gone from disk wait for the scans of the other folders, which
    // may find them moved there while KAVO was closed.
    std::vector<Vanished> vanished;
    for (const auto& f : *folders) {
      auto summary = scan_folder(*scan_db, f.id, f.path, &vanished);
      // A failed scan is logged and the loop goes on with the other folders.
      if (summary.ok())
        ids.insert(ids.end(), summary->changed_ids.begin(), summary->changed_ids.end());
      else
        base::log_error("kavo", "startup scan {} failed", f.path);
    }
    if (!delete_vanished(*scan_db, vanished).ok()) base::log_error("kavo", "startup scan: deleting gone files failed");
  }
  app.emit("scan-complete", Json::array());
  queue_ai_tasks(*scan_db, ai_tx, ids, generation);
  auto pending = scan_db->get_pending_ai_files(5000);
  if (pending.ok()) {
    base::log_info("kavo", "enqueueing {} files for AI processing", pending->size());
    for (const auto& [id, path] : *pending) {
      ai::AITask task;
      task.path = path;
      task.file_id = id;
      task.generation = generation;
      (void)ai_tx.try_send(std::move(task));
    }
  }
  spawn_thumb_prewarm(data_dir, std::move(queue_db));
  // The moves of both handles stand last, since every step above still reads through `scan_db`.
  spawn_exif_backfill(std::move(scan_db), app);
}

}  // namespace kavo::ingest
