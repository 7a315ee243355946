// EXIF lens model and focal length, and their background back-fill.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kavo {
class Db;
}

namespace kavo::exif {

struct LensFocal {
  std::optional<std::string> lens;
  std::optional<double> focal_length;
};

// Never fails: any error gives (none, none).
LensFocal read_lens_focal(const std::string& path);

// The back-fill loop itself, run on the calling thread.
void run_exif_backfill(const std::shared_ptr<Db>& db);

}  // namespace kavo::exif

namespace kavo {
// Starts the back-fill of every file not yet EXIF-checked on a detached thread.
void spawn_exif_backfill(std::shared_ptr<Db> db);
}  // namespace kavo
