// One-time copy of the library and thumbnail cache from the data directory
// of the earlier application identifier.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kavo::app {

// The identifier earlier builds ran under; its data directory is a sibling
// of the current one.
inline constexpr const char* kEarlierAppIdentifier = "com.kavo.photos";

// When `data_dir` has no db.sqlite and the earlier directory has one, copies
// db.sqlite, -wal, -shm and the cache tree over. The library files are
// copied into a directory of their own, each checked for its whole size
// (a short copy is a failure) and then the library opened with its log and
// checked whole (PRAGMA integrity_check), before they are renamed into
// place, db.sqlite last; so an interrupted or failed copy never leaves a
// truncated or damaged library that blocks every later start. True when
// the library was moved, false when there was nothing to move; an error
// with the reason when the library (or its log) could not be copied,
// checked or placed: then the data directory holds no library, and the
// caller must not create one there, so that the next start tries again. A
// -shm that fails to copy is left out (SQLite rebuilds it). A cache copy
// that fails or is cut short by a crash is finished at the next start
// (the files already copied kept), or given up if it fails again. First it
// removes the partial copies that a crash left in the data directory and
// its cache. The earlier directory is never changed. Setup calls it on the
// main thread before the library is opened, so nothing else has the files
// open.
Result<bool> migrate_old_data(const std::filesystem::path& data_dir);

// Removes a moved library that could not be opened, so that the next start
// copies it again.
void undo_migration(const std::filesystem::path& data_dir);

// Copies the tree `from` into `to` (links followed for files, not for
// directories), each file through a temporary name. Stops at the first
// error, leaving what was copied in place.
Status copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one file to `to` through a temporary name beside it, replacing `to`
// only once the copy is complete (its whole size); a failed or short copy
// leaves no partial file.
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests: the call that copies one file (std::filesystem::copy_file's form,
// replacing the target), to copy short as GCC 12's does on a full disk and
// answer success; nullptr puts the library's back. Not while copying.
using CopyFileFn = bool (*)(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::error_code& ec);
void set_copy_file_for_test(CopyFileFn f);

}  // namespace kavo::app
