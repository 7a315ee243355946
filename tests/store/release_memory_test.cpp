#include "db_test_util.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::scalar;

long cache_used(sqlite3* raw) {
  int now = 0, high = 0;
  sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0);
  return now;
}

// What a burst of calls leaves in the page caches goes back: the library's
// pages and those of a temporary table (the id lists of batch edits).
TEST_F(DbTest, ReleaseMemoryEmptiesThePageCaches) {
  struct Case {
    const char* name;
    const char* fill;  // about 2 MB of pages, read back once
    const char* read;
  } cases[] = {
      {"library pages",
       "CREATE TABLE IF NOT EXISTS bulk(x BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
       " INSERT INTO bulk SELECT randomblob(1000) FROM n;",
       "SELECT sum(length(x)) FROM bulk"},
      {"temporary table pages",
       "CREATE TEMP TABLE IF NOT EXISTS ids(id INTEGER PRIMARY KEY, pad BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
       " INSERT INTO temp.ids SELECT i, randomblob(1000) FROM n;",
       "SELECT sum(length(pad)) FROM temp.ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(raw(), c.fill);
    EXPECT_EQ(scalar(raw(), c.read), "2000000");
    const long before = cache_used(raw());
    ASSERT_GT(before, 1'000'000) << "the pages were never cached";
    db->release_memory();
    EXPECT_LT(cache_used(raw()), before / 10);
    // The data are all still there.
    EXPECT_EQ(scalar(raw(), c.read), "2000000");
  }
}

}  // namespace
}  // namespace kavo
