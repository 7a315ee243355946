/*
 * Opens an existing database, lets SQLite examine it and turns the findings into a Status, with a
 * Conn owning the handle once the open has succeeded.
 */
#include "store/library_check.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/sqlite_conn.h"

namespace kavo::store {

Status check_library_file(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // SQLite can hand back a connection even when opening fails, so it is closed here, after its
    // message has been copied.
    sqlite3_close_v2(raw);
    return Err(std::move(msg));
  }
  Conn conn(raw);
  // A file that is not a database at all fails here, at its first read.
  KAVO_TRY_ASSIGN(Stmt check, conn.prepare_once("PRAGMA integrity_check"));
  KAVO_TRY_ASSIGN(std::vector<std::string> findings, check.rows<std::string>());
  if (findings.size() == 1 && findings[0] == "ok") return {};
  if (findings.empty()) return Err("integrity check gave no answer");
  return Err(fmt::format("damaged: {}", findings[0]));
}

}  // namespace kavo::store
