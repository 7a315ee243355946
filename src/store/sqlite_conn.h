// Thin RAII layer over one sqlite3 connection, used only inside the store.
// Every failure is the connection's own message (sqlite3_errmsg).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace kavo::store {

// A prepared statement. Statements from the connection's cache are reset and
// unbound when the handle goes; uncached ones are finalized.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s, bool cached) : db_(db), s_(s), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), cached_(o.cached_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, int v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
  void bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  void bind(int i, std::nullopt_t) { sqlite3_bind_null(s_, i); }
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v) bind(i, *v); else bind(i, std::nullopt);
  }
  // An empty byte string binds an empty BLOB, never NULL.
  void bind_blob(int i, const std::string& bytes);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  Status run();
  // Steps once and demands a row.
  Status step_row();

  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // Typed reads; a value of another kind is a column-type error.
  Result<int64_t> i64(int col) const;
  Result<double> f64(int col) const;
  Result<std::string> text(int col) const;
  Result<std::string> blob(int col, bool allow_text = false) const;
  Result<std::optional<int64_t>> opt_i64(int col) const;
  Result<std::optional<double>> opt_f64(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  std::string type_error(int col) const;
  sqlite3* db_;
  sqlite3_stmt* s_;
  bool cached_;
};

// Text of the store's own errors.
inline constexpr const char* kNoRows = "query returned no rows";

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement of fixed text, prepared once per connection.
  Result<Stmt> prepare(const char* sql);
  // A statement built at run time (id lists), prepared for this use only.
  Result<Stmt> prepare_once(const std::string& sql);
  // Runs a batch of statements in text order; the first failure ends it.
  Status exec(const char* sql);
  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string errmsg() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// "?,?,?" for n ids.
std::string placeholders(size_t n);

}  // namespace kavo::store
