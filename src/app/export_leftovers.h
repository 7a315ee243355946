// The temporaries export_files writes into the user's folder
// (".kavo-export-XXXXXX", renamed into place when complete) never stay
// there: the export's own failures remove theirs; an export that is killed
// leaves its destination noted in the library's settings, and the next start
// sweeps those folders; each export first sweeps its destination too. A
// temporary of an export still at work in this process is never touched.
// Any thread; the store is read and written through `db`.
#pragma once

#include <filesystem>

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::app {

// The name prefix of an export's temporary file.
inline constexpr const char* kExportTempPrefix = ".kavo-export-";

// Held for one export into `dest`: notes the folder as having an export at
// work (in the library, so that a kill leaves it noted) and, unless another
// export of this process writes there now, removes the leftovers of earlier
// ones. The destructor ends the note.
class ExportInProgress {
 public:
  ExportInProgress(store::Db& db, std::filesystem::path dest);
  ~ExportInProgress();
  ExportInProgress(const ExportInProgress&) = delete;
  ExportInProgress& operator=(const ExportInProgress&) = delete;

 private:
  store::Db& db_;
  std::filesystem::path dest_;
};

// At start, before any export: sweeps the folders whose exports were cut
// short and forgets them.
void sweep_interrupted_exports(store::Db& db);

}  // namespace kavo::app
