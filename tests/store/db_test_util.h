// Shared fixture for the store tests: a fresh library in a temporary
// directory, plus raw SQL access for arranging rows the operations cannot make.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "store/db.h"
#include "store/db_internal.h"
#include "support/temp_dir.h"

namespace kavo::store {

struct DbTestPeer {
  // The raw handle outside the lock: tests use it while no operation runs.
  static sqlite3* raw(store::Db& db) NO_THREAD_SAFETY_ANALYSIS { return db.conn_->raw(); }
  // Runs f under the store lock, as an operation would.
  template <class F>
  static Status locked(store::Db& db, F&& f) {
    return db.locked([&](store::Conn&) -> Status {
      f();
      return {};
    });
  }
};

}  // namespace kavo::store

namespace kavo {

using store::DbTestPeer;

namespace test {

// Runs one statement or batch directly on a connection; fails the test on error.
inline void exec(sqlite3* raw, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
  ASSERT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
}

// The first column of the first row as text ("NULL" for NULL, "" without rows).
inline std::string scalar(sqlite3* raw, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(raw) << "\n" << sql;
    return "";
  }
  std::string out;
  if (sqlite3_step(s) == SQLITE_ROW) {
    auto t = sqlite3_column_text(s, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(s);
  return out;
}

// Every row of a query, columns joined with '|', rows with ';'.
inline std::string rows(sqlite3* raw, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(raw) << "\n" << sql;
    return "";
  }
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (!out.empty()) out += ';';
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i) out += '|';
      auto t = sqlite3_column_text(s, i);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
  }
  sqlite3_finalize(s);
  return out;
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) throw std::runtime_error(r.error());
  return std::move(r).value();
}
inline void ok(Status s) {
  EXPECT_TRUE(s.ok()) << s.error();
  if (!s.ok()) throw std::runtime_error(s.error());
}

// One file upserted by itself, a batch of one: the file id. Fails the test
// on error.
inline int64_t upsert(store::Db& db, int64_t folder, store::FileUpsert f) {
  auto r = db.upsert_files(folder, {std::move(f)});
  EXPECT_FALSE(r.error) << r.error.value_or("");
  if (r.error) throw std::runtime_error(*r.error);
  return r.ids.at(0);
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = store::Db::open(path());
    ASSERT_TRUE(r.ok()) << r.error();
    db = std::move(*r);
  }
  std::filesystem::path path() const { return dir.path() / "db.sqlite"; }
  sqlite3* raw() { return DbTestPeer::raw(*db); }

  int64_t folder(const std::string& p = "/lib") { return ok(db->add_folder(p)); }
  // A file named `name` in folder `fid` under its storage key.
  int64_t file(int64_t fid, const std::string& name, int64_t mtime = 100, int64_t size = 10) {
    std::string display = "/lib/" + name;
    return upsert(*db, fid, {utils_key(display), display, name, size, mtime});
  }
  static std::string utils_key(const std::string& p);

  TempDir dir;
  std::shared_ptr<store::Db> db;
};

}  // namespace test
}  // namespace kavo

#include "store/storage_key.h"
inline std::string kavo::test::DbTest::utils_key(const std::string& p) {
  return store::normalize_storage_path(p);
}
