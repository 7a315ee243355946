// The start-up rescan: brings every folder into line with the disk, offers
// new, changed and still pending files to the AI queue, then starts the
// thumbnail prewarm and the EXIF back-fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "ai/queue.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store
namespace kavo::base {
class EventSink;
}  // namespace kavo::base

namespace kavo::ingest {

// Runs on the calling thread (a start-up task); `app` must outlive it. The
// prewarm it starts shares `queue_db` and the back-fill shares `scan_db`
// beyond the call.
void startup_rescan(base::EventSink& app, std::filesystem::path data_dir, std::shared_ptr<store::Db> scan_db,
                    std::shared_ptr<store::Db> queue_db, ai::AISender ai_tx, std::uint64_t generation);

}  // namespace kavo::ingest
