// The floor of writing a scan's rows: the same rows upserted in one
// transaction by one bare prepared statement, on a connection of its own set
// up as the store sets up its own. The conflict clause leaves folder_id
// alone: one that sets it (a foreign-key column) makes SQLite keep a
// statement journal for every row inside a transaction, several times the
// cost of the inserts, so that would be no floor. The folded name and path
// the store keeps beside them are written as the texts given (their folding
// is the product's work, not SQLite's).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

#include "store/db.h"

namespace kavo::bench {

inline bool upsert_floor(const std::filesystem::path& db_file, std::int64_t folder,
                         const std::vector<store::FileUpsert>& rows) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db_file.c_str(), &raw) != SQLITE_OK) return false;
  sqlite3_exec(raw, "PRAGMA cache_size=-16384; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO files(folder_id, path, display_path, filename, size, mtime, created_at, "
                     "ai_processed, filename_folded, path_folded) VALUES(?1,?2,?3,?4,?5,?6,?7,0,?4,?3) "
                     "ON CONFLICT(path) DO UPDATE SET "
                     "display_path=excluded.display_path, filename=excluded.filename, size=excluded.size, "
                     "mtime=excluded.mtime, ai_processed=0, exif_checked=0, "
                     "filename_folded=excluded.filename_folded, path_folded=excluded.path_folded",
                     -1, &s, nullptr);
  bool ok = s && sqlite3_exec(raw, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::int64_t now = std::int64_t(std::time(nullptr));
  for (const auto& r : rows) {
    if (!ok) break;
    sqlite3_bind_int64(s, 1, folder);
    sqlite3_bind_text(s, 2, r.key.data(), int(r.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, r.display_path.data(), int(r.display_path.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 4, r.filename.data(), int(r.filename.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, r.size);
    sqlite3_bind_int64(s, 6, r.mtime);
    sqlite3_bind_int64(s, 7, now);
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  ok = ok && sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(raw);
  return ok;
}

}  // namespace kavo::bench
