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
  waiters_.fetch_add(1, std::memory_order_relaxed);
  base::MutexLock guard(mu_);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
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
    KAVO_TRY_ASSIGN(const int64_t n, fill_batch_ids(c, ids));
    auto r = f(c, n);
    if (!r) return r;
    KAVO_TRY(c.exec("DELETE FROM temp.batch_ids;"));
    return r;
  });
}

// The id of the tag row named `name`, made when there is none (ASCII case
// ignored, the first stored form kept; db_tags.cpp).
Result<int64_t> tag_id(Conn& c, const std::string& name);

// Undoes the batch tag edits a kill cut short and forgets the log of those
// that ended (db_tag_batches.cpp); run when the library is opened.
Status undo_interrupted_tag_batches(Conn& c);

inline int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }

// A row of (file id, embedding), for Stmt::rows<IdVector>: the blob may
// also be stored as TEXT.
inline Status read_row(const Stmt& r, IdVector& out) {
  KAVO_TRY(r.read(0, out.first));
  KAVO_TRY_ASSIGN(const std::string bytes, r.blob(1, /*allow_text=*/true));
  out.second = decode_embedding(bytes);
  return {};
}

// SQL text with one "?" per id between the two parts ("?,?,?" for three).
inline std::string with_ids(const char* sql_before, size_t n, const char* sql_after) {
  return std::string(sql_before) + placeholders(n) + sql_after;
}

}  // namespace kavo::store
