// Thin RAII layer over one sqlite3 connection, used only inside the store.
// Every failure is the connection's own message (sqlite3_errmsg).
//
// One call prepares a statement, binds its arguments to ?1, ?2, ... (each
// sqlite3_bind_* code checked) and steps it:
//   KAVO_TRY(c.run("UPDATE files SET rating=?1 WHERE id=?2", rating, id));
//   KAVO_TRY_ASSIGN(int64_t id, c.row<int64_t>("SELECT id FROM folders WHERE path=?1", key));
//   return c.rows<IdPath>("SELECT id, path FROM folders");
// A row is read into its type by read_row (below): a column type from
// column 0, a pair or tuple from columns 0, 1, ...; a record type brings its
// own read_row beside it.
//
// A Conn and its statements belong to one thread at a time; Db's mutex
// makes it so.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kavo::store {

// Text of the store's own errors.
inline constexpr const char* kNoRows = "query returned no rows";

// A BLOB argument. No bytes bind an empty BLOB, never NULL.
struct Blob {
  std::string_view bytes;
};

// A prepared statement. Statements from the connection's cache are reset and
// unbound when the handle goes; uncached ones are finalized.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s, bool cached) : db_(db), s_(s), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), cached_(o.cached_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // One parameter; a refused value (an index out of range, a value too
  // big) is the connection's error.
  Status bind(int i, int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  Status bind(int i, int v) { return check(sqlite3_bind_int64(s_, i, v)); }
  Status bind(int i, double v) { return check(sqlite3_bind_double(s_, i, v)); }
  Status bind(int i, std::string_view v) {
    return check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Status bind(int i, std::nullopt_t) { return check(sqlite3_bind_null(s_, i)); }
  Status bind(int i, Blob v);
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, std::nullopt);
  }

  // Binds `args` to ?1, ?2, ... in order; a list of ids takes one parameter
  // per id. The first refused value ends it.
  template <class... A>
  Status bind_all(const A&... args) {
    [[maybe_unused]] int next = 1;
    Status st;
    (void)((st = bind_next(next, args), st.ok()) && ...);
    return st;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  Status run();

  // Every row, each read by read_row.
  template <class T>
  Result<std::vector<T>> rows();
  // The first row; kNoRows without one.
  template <class T>
  Result<T> row();
  // The first row, or none.
  template <class T>
  Result<std::optional<T>> optional_row();

  // Typed reads of the current row; a value of another kind is a
  // column-type error. An optional reads NULL as none.
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  Status read(int col, int64_t& v) const {
    if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return Err(type_error(col));
    v = sqlite3_column_int64(s_, col);
    return {};
  }
  Status read(int col, double& v) const {
    const int t = sqlite3_column_type(s_, col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Err(type_error(col));
    v = sqlite3_column_double(s_, col);
    return {};
  }
  Status read(int col, std::string& v) const;  // TEXT
  template <class T>
  Status read(int col, std::optional<T>& v) const {
    if (is_null(col)) {
      v.reset();
      return {};
    }
    KAVO_TRY(read(col, v.emplace()));
    return {};
  }
  // Columns 0, 1, ... into `out` in order.
  template <class... T>
  Status columns(T&... out) const {
    int col = 0;
    Status st;
    (void)((st = read(col++, out), st.ok()) && ...);
    return st;
  }
  // A BLOB column (or TEXT with allow_text) as bytes.
  Result<std::string> blob(int col, bool allow_text = false) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  Status check(int rc) const;
  std::string type_error(int col) const;
  template <class T>
  Status bind_next(int& next, const T& v) {
    return bind(next++, v);
  }
  Status bind_next(int& next, std::span<const int64_t> ids) {
    for (int64_t id : ids) KAVO_TRY(bind(next++, id));
    return {};
  }
  Status bind_next(int& next, const std::vector<int64_t>& ids) {
    return bind_next(next, std::span<const int64_t>(ids));
  }

  sqlite3* db_;
  sqlite3_stmt* s_;
  bool cached_;
};

// read_row(row, out) reads the current row into `out`. Record types add
// their own overload in namespace kavo::store, found through Stmt.
template <class T>
  requires requires(const Stmt& s, T& v) { s.read(0, v); }
Status read_row(const Stmt& s, T& v) {
  return s.read(0, v);
}
template <class A, class B>
Status read_row(const Stmt& s, std::pair<A, B>& p) {
  return s.columns(p.first, p.second);
}
template <class... T>
Status read_row(const Stmt& s, std::tuple<T...>& t) {
  return std::apply([&](auto&... e) { return s.columns(e...); }, t);
}

template <class T>
Result<std::vector<T>> Stmt::rows() {
  std::vector<T> out;
  for (;;) {
    KAVO_TRY_ASSIGN(const bool more, step());
    if (!more) return out;
    KAVO_TRY(read_row(*this, out.emplace_back()));
  }
}

template <class T>
Result<T> Stmt::row() {
  KAVO_TRY_ASSIGN(const bool more, step());
  if (!more) return Err(kNoRows);
  T v{};
  KAVO_TRY(read_row(*this, v));
  return v;
}

template <class T>
Result<std::optional<T>> Stmt::optional_row() {
  KAVO_TRY_ASSIGN(const bool more, step());
  if (!more) return std::optional<T>();
  std::optional<T> v(std::in_place);
  KAVO_TRY(read_row(*this, *v));
  return v;
}

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement of fixed text, prepared once per connection (the cache is
  // keyed by the text's address) and re-run from the cache after that,
  // with `args` bound.
  template <class... A>
  Result<Stmt> prepare(const char* sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare_cached(sql));
    KAVO_TRY(s.bind_all(args...));
    return s;
  }
  // A statement built at run time (id lists), prepared for this use only.
  template <class... A>
  Result<Stmt> prepare_once(const std::string& sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare_uncached(sql));
    KAVO_TRY(s.bind_all(args...));
    return s;
  }

  // The cached statement of `sql` with `args`, run to completion.
  template <class... A>
  Status run(const char* sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare(sql, args...));
    return s.run();
  }
  // run, answering how many rows the statement changed.
  template <class... A>
  Result<uint64_t> run_changes(const char* sql, const A&... args) {
    KAVO_TRY(run(sql, args...));
    return static_cast<uint64_t>(changes());
  }
  // Stmt::rows, row and optional_row of the cached statement with `args`.
  template <class T, class... A>
  Result<std::vector<T>> rows(const char* sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare(sql, args...));
    return s.rows<T>();
  }
  template <class T, class... A>
  Result<T> row(const char* sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare(sql, args...));
    return s.row<T>();
  }
  template <class T, class... A>
  Result<std::optional<T>> optional_row(const char* sql, const A&... args) {
    KAVO_TRY_ASSIGN(Stmt s, prepare(sql, args...));
    return s.optional_row<T>();
  }

  // Runs a batch of statements in text order; the first failure ends it.
  Status exec(const char* sql);
  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string errmsg() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  Result<Stmt> prepare_cached(const char* sql);
  Result<Stmt> prepare_uncached(const std::string& sql);

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// "?,?,?" for n ids.
std::string placeholders(size_t n);

}  // namespace kavo::store
