// The AI queueing step that every scan path runs after its scan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ai/queue.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ingest {

// One embedding task per id that still has a row, sent without waiting; a
// full or closed queue drops the task. Returns the number accepted. Any
// thread: every scan path calls it on its own thread after its scan; `db` and
// `tx` are used only during the call.
std::uint64_t queue_ai_tasks(store::Db& db, const ai::AISender& tx,
                             const std::vector<std::int64_t>& ids, std::uint64_t generation);

}  // namespace kavo::ingest
