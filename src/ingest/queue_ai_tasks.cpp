// queue_ai_tasks: the AI queueing step that every scan path runs.
#include "ingest/queue_ai_tasks.h"

#include "store/db.h"

namespace kavo::ingest {

std::uint64_t queue_ai_tasks(store::Db& db, const ai::AISender& tx,
                             const std::vector<std::int64_t>& ids, std::uint64_t generation) {
  std::uint64_t accepted = 0;
  for (auto id : ids) {
    auto rec = db.get_file_by_id(id);
    if (!rec.ok() || !*rec) continue;
    ai::AITask task;
    task.path = (*rec)->path;
    task.file_id = id;
    task.generation = generation;
    if (tx.try_send(std::move(task)) == runtime::TrySend::Ok) ++accepted;
  }
  return accepted;
}

}  // namespace kavo::ingest
