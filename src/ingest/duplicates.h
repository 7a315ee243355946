// The duplicate finder: photos whose thumbnails are byte-identical.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "base/result.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ingest {

// Scope of find_duplicates, as the grid's folder tree scopes it: the files
// below library folder `folder_id` (those of library folders nested in it
// too) whose display path lies below the directory `path`.
struct DupScope {
  std::int64_t folder_id = 0;
  std::string path;
};

// Groups of two or more records, ordered by the first one's display path.
// Makes the missing thumbnails in scope and digests each thumbnail whose
// size or modification time differs from the digest kept in the store (all
// of them on a first call), so the find_duplicates command runs it on the
// blocking pool; any thread, several at once. Afterwards the store holds the
// digests taken and no row for a thumbnail that no library file names. `db`
// is used only during the call.
Result<std::vector<std::vector<store::FileRecord>>> find_duplicates(store::Db& db,
                                                  const std::filesystem::path& data_dir,
                                                  const std::optional<DupScope>& scope);

}  // namespace kavo::ingest
