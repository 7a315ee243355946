// Shared by the store's source files only.
#pragma once

#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/sqlite_conn.h"

namespace kavo::store {

template <class F>
auto Db::locked(F&& f) -> decltype(f(std::declval<Conn&>())) {
  std::lock_guard<std::mutex> guard(mu_);
  if (poisoned_) return Err(kPoisonedLock);
  try {
    return f(*conn_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return Err(std::string(e.what()));
  } catch (...) {
    poisoned_ = true;
    return Err("store operation failed");
  }
}

// The last step of opening: WAL mode, then foreign keys on, whatever the first answers.
void set_journal_and_foreign_keys(Conn& conn);

// Runs f(conn) in one write transaction: committed when f succeeds; rolled
// back on f's error, on a failed commit (a full disk) or an exception, so
// that none of f's writes stay. A kill before the commit leaves none either.
template <class F>
auto in_transaction(Conn& c, F&& f) -> decltype(f(c)) {
  KAVO_TRY(c.exec("BEGIN IMMEDIATE;"));
  struct Rollback {
    Conn& c;
    ~Rollback() {
      if (!sqlite3_get_autocommit(c.raw())) (void)c.exec("ROLLBACK;");
    }
  } guard{c};
  auto r = f(c);
  if (!r) return r;
  KAVO_TRY(c.exec("COMMIT;"));
  return r;
}

// Fills the connection's table temp.batch_ids with the ids of `ids` that
// name a file, each once, and returns how many there are. Used inside a
// transaction: the statements of a batch then name its files as
// "IN (SELECT id FROM temp.batch_ids)", so an id list of any length binds
// one id at a time, far below SQLite's limit on parameters.
Result<int64_t> fill_batch_ids(Conn& c, const std::vector<int64_t>& ids);

// f(conn, n) in one transaction (in_transaction) over the batch of `ids`
// (fill_batch_ids, n files); the batch table is emptied again before the commit.
template <class F>
auto with_batch(Conn& c, const std::vector<int64_t>& ids, F&& f) -> decltype(f(c, int64_t{})) {
  return in_transaction(c, [&](Conn& c) -> decltype(f(c, int64_t{})) {
    auto n = fill_batch_ids(c, ids);
    if (!n) return Err(std::move(n.error()));
    auto r = f(c, *n);
    if (!r) return r;
    KAVO_TRY(c.exec("DELETE FROM temp.batch_ids;"));
    return r;
  });
}

inline int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads every row of `s` into a list with `row` (Stmt -> Result<T>).
template <class T, class RowFn>
Result<std::vector<T>> collect(Stmt& s, RowFn&& row) {
  std::vector<T> out;
  for (;;) {
    auto more = s.step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return out;
    auto v = row(s);
    if (!v) return Err(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

inline Result<std::vector<FileRecord>> collect_files(Stmt& s) {
  return collect<FileRecord>(s, [](const Stmt& r) { return map_file(r); });
}

// Rows of (integer id, text).
inline Result<std::vector<IdPath>> collect_id_paths(Stmt& s) {
  return collect<IdPath>(s, [](const Stmt& r) -> Result<IdPath> {
    auto id = r.i64(0);
    if (!id) return Err(std::move(id.error()));
    auto p = r.text(1);
    if (!p) return Err(std::move(p.error()));
    return IdPath{*id, std::move(*p)};
  });
}

// Rows of (integer id, embedding blob).
inline Result<std::vector<IdVector>> collect_id_vectors(Stmt& s) {
  return collect<IdVector>(s, [](const Stmt& r) -> Result<IdVector> {
    auto id = r.i64(0);
    if (!id) return Err(std::move(id.error()));
    auto b = r.blob(1, /*allow_text=*/true);
    if (!b) return Err(std::move(b.error()));
    return IdVector{*id, decode_embedding(*b)};
  });
}

// Binds ids to the parameters first..first+n-1.
inline void bind_ids(Stmt& s, int first, const std::vector<int64_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) s.bind(first + static_cast<int>(i), ids[i]);
}

// SQL text with one "?" per id between the two parts ("?,?,?" for three).
inline std::string with_ids(const char* sql_before, size_t n, const char* sql_after) {
  return std::string(sql_before) + placeholders(n) + sql_after;
}

}  // namespace kavo::store
