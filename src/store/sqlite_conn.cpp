#include "store/sqlite_conn.h"

#include <fmt/format.h>

namespace kavo::store {

Stmt::~Stmt() {
  if (!s_) return;
  if (cached_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  } else {
    sqlite3_finalize(s_);
  }
}

void Stmt::bind_blob(int i, const std::string& bytes) {
  if (bytes.empty())
    sqlite3_bind_zeroblob(s_, i, 0);
  else
    sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(std::string(sqlite3_errmsg(db_)));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return Err(std::move(r.error()));
    if (!*r) return {};
  }
}

Status Stmt::step_row() {
  auto r = step();
  if (!r) return Err(std::move(r.error()));
  if (!*r) return Err(kNoRows);
  return {};
}

std::string Stmt::type_error(int col) const {
  static const char* names[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int t = sqlite3_column_type(s_, col);
  const char* name = sqlite3_column_name(s_, col);
  return fmt::format("invalid column type {} at index: {}, name: {}",
                     (t >= 1 && t <= 5) ? names[t] : names[0], col, name ? name : "");
}

Result<int64_t> Stmt::i64(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return Err(type_error(col));
  return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}

Result<double> Stmt::f64(int col) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Err(type_error(col));
  return sqlite3_column_double(s_, col);
}

Result<std::string> Stmt::text(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return Err(type_error(col));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

Result<std::string> Stmt::blob(int col, bool allow_text) const {
  int t = sqlite3_column_type(s_, col);
  if (t != SQLITE_BLOB && !(allow_text && t == SQLITE_TEXT)) return Err(type_error(col));
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Result<std::optional<int64_t>> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  auto v = i64(col);
  if (!v) return Err(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

Result<std::optional<double>> Stmt::opt_f64(int col) const {
  if (is_null(col)) return std::optional<double>();
  auto v = f64(col);
  if (!v) return Err(std::move(v.error()));
  return std::optional<double>(*v);
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto v = text(col);
  if (!v) return Err(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Conn::~Conn() {
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::prepare(const char* sql) {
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

Result<Stmt> Conn::prepare_once(const std::string& sql) {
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
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(',');
    s.push_back('?');
  }
  return s;
}

}  // namespace kavo::store
