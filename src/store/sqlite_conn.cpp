/*
 * Implements the statement and connection handles over the SQLite C API, turning result codes into
 * Status values. A Conn owns its connection and the cached statements; a Stmt borrows a cached
 * statement or owns an uncached one, and its destructor treats the two differently. Stmt handles
 * must be gone before their Conn is.
 */
#include "store/sqlite_conn.h"

#include <fmt/format.h>

namespace kavo::store {

Stmt::~Stmt() {
  // A moved-from handle holds null and has nothing to release.
  if (!s_) return;
  if (cached_) {
    // The reset ends the statement's hold on the database. It keeps the bindings, so they are
    // cleared separately and no old argument reaches the next use.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  } else {
    sqlite3_finalize(s_);
  }
}

Status Stmt::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  // A refused bind sets the connection's message; misuse may not.
  if (sqlite3_errcode(db_) == rc) return Err(std::string(sqlite3_errmsg(db_)));
  return Err(std::string(sqlite3_errstr(rc)));
}

Status Stmt::bind(int i, Blob v) {
  // Empty bytes may come with a null pointer, which sqlite3_bind_blob64 would bind as NULL.
  if (v.bytes.empty()) return check(sqlite3_bind_zeroblob(s_, i, 0));
  return check(sqlite3_bind_blob64(s_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(std::string(sqlite3_errmsg(db_)));
}

Status Stmt::run() {
  for (;;) {
    KAVO_TRY_ASSIGN(const bool more, step());
    if (!more) return {};
  }
}

std::string Stmt::type_error(int col) const {
  // Indexed by SQLite's type codes, 1 for Integer to 5 for Null.
  static const char* names[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int t = sqlite3_column_type(s_, col);
  const char* name = sqlite3_column_name(s_, col);
  return fmt::format("invalid column type {} at index: {}, name: {}",
                     (t >= 1 && t <= 5) ? names[t] : names[0], col, name ? name : "");
}

Status Stmt::read(int col, std::string& v) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return Err(type_error(col));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The length is asked for after the text, and taken from SQLite so that embedded zero bytes
  // survive.
  v.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  return {};
}

Result<std::string> Stmt::blob(int col, bool allow_text) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_BLOB && !(allow_text && t == SQLITE_TEXT)) return Err(type_error(col));
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Conn::~Conn() {
  // Cached statements go first; sqlite3_close_v2 would otherwise keep the connection alive until
  // they were finalized.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::prepare_cached(const char* sql) {
  // Handles for the same text share one sqlite3_stmt, so a handle must be gone before that text is
  // prepared again.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(db_, it->second, true);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Err(errmsg());
  }
  cache_.emplace(sql, s);
  return Stmt(db_, s, true);
}

Result<Stmt> Conn::prepare_uncached(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(s);
    return Err(errmsg());
  }
  return Stmt(db_, s, false);
}

Status Conn::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : errmsg();
    sqlite3_free(msg);
    return Err(std::move(text));
  }
  return {};
}

std::string placeholders(size_t n) {
  std::string s;
  // Room for a mark and a comma each; n = 3 uses 5 of the 6 characters, and 0 gives "".
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(',');
    s.push_back('?');
  }
  return s;
}

}  // namespace kavo::store
