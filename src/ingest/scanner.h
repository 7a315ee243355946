// The folder scanner: brings the library rows of one folder into line with
// the disk. The only code that creates file rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ingest {

struct ScanSummary {
  std::uint64_t changed = 0;
  std::uint64_t deleted = 0;
  std::vector<std::int64_t> changed_ids;  // walk order, one per upsert
};

// The eleven admitted extensions, compared after ASCII lower-casing.
bool is_image_extension(std::string_view ext);

Result<ScanSummary> scan_folder(store::Db& db, std::int64_t folder_id,
                                const std::string& folder_path);

}  // namespace kavo::ingest
