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
  // Walk order, one per upsert; then the files put back to AI pending because
  // they are readable again after the AI queue could not read them.
  std::vector<std::int64_t> changed_ids;
  // The root was missing, unreadable, or an empty directory where the
  // folder's disk is not (see scan_folder): nothing was scanned or deleted.
  bool unavailable = false;
};

// The eleven admitted extensions, compared after ASCII lower-casing.
bool is_image_extension(std::string_view ext);

// Brings the rows of the folder into line with the disk. A folder whose root
// is unavailable keeps all its rows and is not walked further: the root is
// missing or cannot be listed, or it is an empty directory on another device
// than the one recorded at the last available scan (a mount point whose disk
// is gone), or an empty directory of a folder that has rows and no recorded
// device (libraries of earlier builds). Each available scan records the
// root's device.
// Four threads call it: the add_folder command's blocking task, the
// scan_folders command's worker, the start-up rescan's task and the
// watcher's debounced rescan. Scans of one folder (the same `db` and
// folder_id) run one at a time, each holding that folder's lock for its whole
// run, so each starts from the rows the one before it left and every change
// is reported once; scans of different folders run side by side. `db` is
// used only during the call.
Result<ScanSummary> scan_folder(store::Db& db, std::int64_t folder_id,
                                const std::string& folder_path);

}  // namespace kavo::ingest
