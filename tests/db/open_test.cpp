/*
 * Opens a database two missing directories deep and expects the open to succeed and the file to
 * exist.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {

TEST(DbOpen, CreatesMissingParentDirectory) {
  test::TempDir dir;
  auto path = dir.path() / "a" / "b" / "db.sqlite";
  auto db = Db::open(path);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kavo
