// Thumbnail prewarm: a coordinator lists every library file and two workers
// make the missing thumbnails in the background, one run at a time.
#pragma once

#include <filesystem>
#include <memory>

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ingest {

// Starts a detached prewarm run over every library file; while one runs,
// the latest request waits and runs once after it. Safe from any thread;
// the run holds its own reference to `db`.
void spawn_thumb_prewarm(const std::filesystem::path& data_dir, std::shared_ptr<store::Db> db);

}  // namespace kavo::ingest
