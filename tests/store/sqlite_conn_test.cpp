// The connection layer on its own: binding with every code checked, the
// one-call forms, typed row reads and the statement cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "store/sqlite_conn.h"

namespace kavo {
namespace {

using store::Blob;
using store::Conn;
using store::Stmt;

// Gives each test an empty database in memory. Column v has no declared type, so SQLite stores a
// value there in the type it was bound with, and typeof(v) shows which bind was used.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    c = std::make_unique<Conn>(raw);
    ASSERT_TRUE(c->exec("CREATE TABLE t(k TEXT, v);").ok());
  }
  // A failed query yields -1, which no real count can equal, so an error cannot pass for an empty
  // table.
  int64_t count() { return c->row<int64_t>("SELECT COUNT(*) FROM t").value_or(-1); }

  std::unique_ptr<Conn> c;
};

TEST_F(ConnTest, ARefusedBindFailsTheCallBeforeItRuns) {
  // Lowers the limit for this connection only, so 200 bytes are enough to have a text or blob
  // refused.
  sqlite3_limit(c->raw(), SQLITE_LIMIT_LENGTH, 100);
  const std::string too_long(200, 'x');
  struct Case {
    const char* name;
    Status status;
    const char* error;
  };
  // The calls run while this array is being filled, before the loop looks at their results. In the
  // first case the third argument has no parameter ?3 to go to.
  const Case cases[] = {
      {"one argument too many", c->run("INSERT INTO t(k, v) VALUES(?1, ?2)", "a", int64_t{1}, 2),
       "column index out of range"},
      {"text over the length limit", c->run("INSERT INTO t(k, v) VALUES(?1, ?2)", too_long, 1),
       "string or blob too big"},
      {"blob over the length limit",
       c->run("INSERT INTO t(k, v) VALUES(?1, ?2)", "a", Blob{too_long}), "string or blob too big"},
      {"an id of a list beyond the parameters",
       c->run("INSERT INTO t(k, v) VALUES(?1, ?2)", std::vector<int64_t>{1, 2, 3}),
       "column index out of range"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.status.ok());
    EXPECT_EQ(k.status.error(), k.error);
  }
  // SQLite treats a parameter left unbound as NULL and would still run the INSERT. An empty table
  // shows that the failed bind stopped each of the four calls.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(c->prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
}

TEST_F(ConnTest, EveryArgumentKindBindsInOrder) {
  const std::string s = "str";
  const int64_t ids[] = {7, 8};
  // A list takes one parameter for each element: "ids" goes to ?13, and 7 and 8 to ?14 and ?15.
  // The last two rows share ?13.
  ASSERT_TRUE(c->run("INSERT INTO t(k, v) VALUES(?1, ?2), (?3, ?4), (?5, ?6), (?7, ?8), (?9, ?10), "
                     "(?11, ?12), (?13, ?14), (?13, ?15)",
                     "int", 1, "int64", int64_t{1} << 40, "double", 2.5, s, std::string_view("view"),
                     "null", std::nullopt, "set", std::optional<int64_t>(3), "ids",
                     std::span<const int64_t>(ids))
                  .ok());
  // An optional without a value must become NULL, while an empty Blob must stay a blob of length
  // zero. typeof and quote below tell the two apart, as NULL against X''.
  ASSERT_TRUE(c->run("INSERT INTO t(k, v) VALUES('unset', ?1), ('blob', ?2), ('empty blob', ?3)",
                     std::optional<std::string>(), Blob{"\x01\x02"}, Blob{""})
                  .ok());
  using Row = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(c->rows<Row>("SELECT k, typeof(v), quote(v) FROM t ORDER BY rowid").value(),
            (std::vector<Row>{{"int", "integer", "1"},
                              {"int64", "integer", "1099511627776"},
                              {"double", "real", "2.5"},
                              {"str", "text", "'view'"},
                              {"null", "null", "NULL"},
                              {"set", "integer", "3"},
                              {"ids", "integer", "7"},
                              {"ids", "integer", "8"},
                              {"unset", "null", "NULL"},
                              {"blob", "blob", "X'0102'"},
                              {"empty blob", "blob", "X''"}}));
  // Expands a vector the same way as the span above. The text and blob values in v do not equal
  // either number, so the mixed column does no harm.
  EXPECT_EQ(c->rows<int64_t>("SELECT v FROM t WHERE v IN (?1, ?2) ORDER BY v", std::vector<int64_t>{8, 7})
                .value(),
            (std::vector<int64_t>{7, 8}));
}

TEST_F(ConnTest, OneCallForms) {
  EXPECT_EQ(c->run_changes("INSERT INTO t(k, v) VALUES('a', 1), ('b', 2), ('c', NULL)").value(), 3u);
  // Only b passes the test and goes from 2 to 12. a is not greater than 1, and comparing the NULL
  // of c gives no match.
  EXPECT_EQ(c->run_changes("UPDATE t SET v = v + 10 WHERE v > ?1", 1).value(), 1u);
  EXPECT_EQ(c->row<std::string>("SELECT k FROM t WHERE v = ?1", 12).value(), "b");
  // row demands a result and reports a missing one as the error kNoRows. optional_row on the next
  // line turns the same case into a success without a value.
  EXPECT_EQ(c->row<int64_t>("SELECT v FROM t WHERE k = ?1", "zzz").error(), store::kNoRows);
  EXPECT_EQ(c->optional_row<int64_t>("SELECT v FROM t WHERE k = ?1", "zzz").value(), std::nullopt);
  EXPECT_EQ(c->optional_row<int64_t>("SELECT v FROM t WHERE k = ?1", "a").value(), 1);
  // A NULL column reads as none into an optional, and fails a plain read.
  EXPECT_EQ(c->row<std::optional<int64_t>>("SELECT v FROM t WHERE k = 'c'").value(), std::nullopt);
  EXPECT_EQ(c->row<int64_t>("SELECT v FROM t WHERE k = 'c'").error(),
            "invalid column type Null at index: 0, name: v");
  using IdText = std::pair<int64_t, std::string>;
  EXPECT_EQ(c->rows<IdText>("SELECT rowid, k FROM t WHERE rowid < ?1 ORDER BY rowid", 3).value(),
            (std::vector<IdText>{{1, "a"}, {2, "b"}}));
  // For a list, no match is an ordinary empty result and not kNoRows.
  EXPECT_TRUE(c->rows<IdText>("SELECT rowid, k FROM t WHERE 0").value().empty());
  // One bad value fails the whole list, naming its column.
  EXPECT_EQ(c->rows<IdText>("SELECT rowid, v FROM t ORDER BY rowid").error(),
            "invalid column type Integer at index: 1, name: v");
  // A failing step is the connection's message.
  EXPECT_EQ(c->run("INSERT INTO nowhere VALUES(?1)", 1).error(), "no such table: nowhere");
}

TEST_F(ConnTest, CachedStatementsComeBackResetAndUnbound) {
  static constexpr const char* kSql = "SELECT ?1";
  sqlite3_stmt* first = nullptr;
  {
    // The statement goes back to the cache at the end of this block, although it was never stepped
    // to its end.
    auto s = c->prepare(kSql, 5);
    ASSERT_TRUE(s.ok());
    first = s->raw();
    EXPECT_EQ(s->row<int64_t>().value(), 5);  // stepped once, left mid-way
  }
  auto again = c->prepare(kSql);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->raw(), first);
  // Had the 5 from the first use stayed bound, it would be read here. An unbound ?1 is NULL, which
  // reads as none.
  EXPECT_EQ(again->row<std::optional<int64_t>>().value(), std::nullopt);
  // Built at run time: a statement of its own each time, finalized after use.
  auto once = c->prepare_once(std::string(kSql), 6);
  ASSERT_TRUE(once.ok());
  EXPECT_NE(once->raw(), first);
  EXPECT_EQ(once->row<int64_t>().value(), 6);
}

}  // namespace
}  // namespace kavo
