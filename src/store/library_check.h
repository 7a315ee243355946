// Whether a library file is whole: for a copy made before it is put into
// use (the migration of an earlier library).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kavo::store {

// Opens the library at `path` (never creating it) with the write-ahead log
// beside it, runs PRAGMA integrity_check and closes it; closing folds the
// log into the file, as any last connection does. An error with SQLite's
// text, or the check's first finding, when it cannot be opened or is not
// whole. Any thread; nothing else may have the file open.
Status check_library_file(const std::filesystem::path& path);

}  // namespace kavo::store
