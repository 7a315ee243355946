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
  // Rows moved to the key of a file found to be theirs (moved or renamed),
  // with everything on them; not in `changed` or `changed_ids`.
  std::uint64_t moved = 0;
  // Walk order, one per upsert; then the files put back to AI pending because
  // they are readable again after the AI queue could not read them.
  std::vector<std::int64_t> changed_ids;
  // The root was missing, unreadable, or an empty directory where the
  // folder's disk is not (see scan_folder): nothing was scanned or deleted.
  bool unavailable = false;
};

// The eleven admitted extensions, compared after ASCII lower-casing.
bool is_image_extension(std::string_view ext);

// A row whose file a scan found gone from disk: it may have been moved to
// where a later scan (of this or another folder) finds it.
struct Vanished {
  std::int64_t id = 0;
  std::string key;
  std::string display_path;
};

// Brings the rows of the folder into line with the disk: its own rows, the
// files below its root outside the library folders nested in it (which own
// theirs). A file under a new key that is a row's vanished file (the same
// size and modification time, and the same device and inode or the same
// name; the row's file gone and its folder's root there) takes that row,
// from any folder, instead of a new one. A link to a file inside a library
// folder is not a photo of its own. Rows whose files are gone are deleted
// at the end, or, with `deferred`, appended to it for delete_vanished after
// the scans of a batch, so that a later scan of the batch can still find
// where they went; rows whose entry is there but no longer a photo are
// deleted at once. A folder whose root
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
                                const std::string& folder_path, std::vector<Vanished>* deferred = nullptr);

// Deletes the rows of `vanished` that still have their key and whose file
// is still gone; returns how many went. Any thread.
Result<std::uint64_t> delete_vanished(store::Db& db, const std::vector<Vanished>& vanished);

}  // namespace kavo::ingest
