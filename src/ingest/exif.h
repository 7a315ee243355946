// EXIF lens model and focal length, and their background back-fill.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavo::base {
class EventSink;
}  // namespace kavo::base

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ingest {

struct LensFocal {
  std::optional<std::string> lens;
  std::optional<double> focal_length;
};

// Never fails: any error gives (none, none).
LensFocal read_lens_focal(const std::string& path);

// The back-fill loop itself, run on the calling thread. Answers how many
// files gained a lens or a focal length.
std::int64_t run_exif_backfill(store::Db& db);

// Starts the back-fill of every file not yet EXIF-checked on a detached
// thread, which shares `db` until it ends; while one runs, the latest
// request waits and runs once after it. A pass that gave any file a lens or
// a focal length sends "scan-complete" (an empty array) to `sink`, as the
// page's lens list and filters were read before those values existed;
// `sink` outlives the thread (the application handle lives for the process).
void spawn_exif_backfill(std::shared_ptr<store::Db> db, base::EventSink& sink);
}  // namespace kavo::ingest
