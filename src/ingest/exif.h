// EXIF lens model and focal length, and their background back-fill.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

// The back-fill loop itself, run on the calling thread.
void run_exif_backfill(store::Db& db);

// Starts the back-fill of every file not yet EXIF-checked on a detached
// thread, which shares `db` until it ends; while one runs, the latest
// request waits and runs once after it.
void spawn_exif_backfill(std::shared_ptr<store::Db> db);
}  // namespace kavo::ingest
