// The duplicate finder: photos whose thumbnails are byte-identical.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "store/records.h"
#include "app/commands.h"
#include "base/result.h"

namespace kavo {
class Db;
}

namespace kavo::duplicates {

// Groups of two or more records, ordered by the first one's display path.
Result<std::vector<std::vector<FileRecord>>> find(const std::shared_ptr<Db>& db,
                                                  const std::filesystem::path& data_dir,
                                                  const std::optional<DupScope>& scope);

}  // namespace kavo::duplicates
