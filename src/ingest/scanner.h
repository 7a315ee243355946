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
  // Display paths of the folders away whose photos were all found here (a
  // disk back at another mount point): retired into this folder.
  std::vector<std::string> found_folders;
};

// The eleven admitted extensions, compared after ASCII lower-casing.
bool is_image_extension(std::string_view ext);

// A row whose file a scan found gone from disk: it may have been moved to
// where a later scan (of this or another folder) finds it.
struct Vanished {
  std::int64_t id = 0;
  std::string key;
  std::int64_t folder_id = 0;
};

// Brings the rows of the folder into line with the disk: its own rows, the
// files below its root outside the library folders nested in it (which own
// theirs, also when one is added while this scan runs: its rows are not
// put away).
//
// A photo is known by its content (ingest/fingerprint.h). For a file found
// at a path: the same row when the key and identity (device and inode) are
// the row's; a row under another key with the file's identity and content
// takes the file (renames, swaps, renumbering), and another name of a file
// that keeps its row is no photo of its own (hard links); else the row of
// its key keeps the file (an in-place edit, an atomic save); else a row
// whose file is gone, or a vanished row, with the file's content takes it
// back, but among copies of one content only the one at the same place
// below its folder does; else it is a new photo. Name, size and time alone
// decide nothing; a row without a fingerprint yet (one the EXIF back-fill
// has not reached) is known by its identity with its size and time. Files
// that need a decision wait for the end of the walk; fingerprints are read
// only for them.
//
// A link to a file inside a library folder is not a photo of its own; a
// link to a directory elsewhere (a sub-folder moved to another disk) is
// entered. Rows whose files are gone are put away as vanished at the end:
// out of every list and count with everything on them, for
// store::kVanishedKeepSeconds, unless a file with their content comes back;
// with `deferred`, they are appended to it for delete_vanished after the
// scans of a batch, so that a later scan of the batch can still find where
// they went. A folder whose root
// is unavailable keeps all its rows and is not walked further: the root is
// missing or cannot be listed, or it is an empty directory on another device
// than the one recorded at the last available scan (a mount point whose disk
// is gone), or an empty directory of a folder that has rows and no recorded
// device (libraries of earlier builds). Each available scan records the
// root's device. A folder no longer in the library (removed while its
// rescan was queued) is not scanned: an empty summary.
// Four threads call it: the add_folder command's blocking task, the
// scan_folders command's worker, the start-up rescan's task and the
// watcher's debounced rescan. Scans of one folder (the same `db` and
// folder_id) run one at a time, each holding that folder's lock for its whole
// run, so each starts from the rows the one before it left and every change
// is reported once; scans of different folders run side by side, and a row
// two of them would move moves once. `db` is used only during the call.
Result<ScanSummary> scan_folder(store::Db& db, std::int64_t folder_id,
                                const std::string& folder_path, std::vector<Vanished>* deferred = nullptr);

// Puts away the rows of `vanished` that are still shown at their key (a
// vanished row whose content is now an unmarked row elsewhere takes that
// row's place) and drops the rows vanished longer than they are kept;
// returns how many were put away. Any thread.
Result<std::uint64_t> delete_vanished(store::Db& db, const std::vector<Vanished>& vanished);

}  // namespace kavo::ingest
