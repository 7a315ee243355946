// The start-up rescan: brings every folder into line with the disk, offers
// new, changed and still pending files to the AI queue, then starts the
// thumbnail prewarm and the EXIF back-fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "ai/queue.h"

namespace kavo {
class Db;
class EventSink;
}  // namespace kavo

namespace kavo::scanner {

void startup_rescan(EventSink& app, std::filesystem::path data_dir, std::shared_ptr<Db> scan_db,
                    std::shared_ptr<Db> queue_db, ai::AiSender ai_tx, std::uint64_t generation);

}  // namespace kavo::scanner
