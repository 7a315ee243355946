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

// Scope of find_duplicates: one library folder and a display-path prefix.
struct DupScope {
  std::int64_t folder_id = 0;
  std::string path;
};

// Groups of two or more records, ordered by the first one's display path.
// Reads every thumbnail in scope, so the find_duplicates command runs it on
// the blocking pool; any thread. `db` is used only during the call.
Result<std::vector<std::vector<store::FileRecord>>> find_duplicates(store::Db& db,
                                                  const std::filesystem::path& data_dir,
                                                  const std::optional<DupScope>& scope);

}  // namespace kavo::ingest
