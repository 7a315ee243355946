// queue_ai_tasks: the AI queueing step that every scan path runs.
#include "ingest/queue_ai_tasks.h"

#include <algorithm>
#include <span>

#include "store/db.h"

namespace kavo::ingest {

std::uint64_t queue_ai_tasks(store::Db& db, const ai::AISender& tx,
                             const std::vector<std::int64_t>& ids, std::uint64_t generation) {
  // The paths of a chunk of ids come in one read, not one locked query per
  // file (a first scan of 100,000 photos read the store 100,000 times more).
  // A chunk met by a full queue is dropped unread, as each of its sends
  // would be: the queue takes 1,000 and the consumer finds the rest among
  // the pending files when it runs dry.
  constexpr std::size_t kChunk = 1000;
  std::uint64_t accepted = 0;
  const std::span<const std::int64_t> all(ids);
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    if (tx.len() >= tx.capacity()) continue;
    auto paths = db.get_display_paths(all.subspan(at, std::min(kChunk, all.size() - at)));
    if (!paths.ok()) continue;
    for (auto& [id, path] : *paths) {
      ai::AITask task;
      task.path = std::move(path);
      task.file_id = id;
      task.generation = generation;
      switch (tx.try_send(std::move(task))) {
        case runtime::TrySend::Ok:
          ++accepted;
          break;
        case runtime::TrySend::Full:
          break;
        case runtime::TrySend::Closed:
          return accepted;
      }
    }
  }
  return accepted;
}

}  // namespace kavo::ingest
