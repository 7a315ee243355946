/*
 * Takes one folder, one file and one setting through a database in a temporary directory, writing
 * each and reading it back. The id from add_folder is needed by both upsert_file and get_photos,
 * so the order of calls matters.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {

TEST(DbSmoke, FolderFileSettingRoundTrip) {
  test::TempDir dir;
  auto db = Db::open(dir.path() / "db.sqlite");
  ASSERT_TRUE(db.ok()) << db.error();
  auto& d = **db;
  auto fid = d.add_folder("/Users/Ann/Photos");
  ASSERT_TRUE(fid.ok()) << fid.error();
  auto id = d.upsert_file(*fid, "/users/ann/photos/a.jpg", "/Users/Ann/Photos/A.jpg", "A.jpg", 10, 100);
  ASSERT_TRUE(id.ok()) << id.error();
  auto photos = d.get_photos(*fid);
  ASSERT_TRUE(photos.ok()) << photos.error();
  ASSERT_EQ(photos->size(), 1u);
  Json j = (*photos)[0];
  // Compared as text, so key order counts too; created_at comes from the row because the test
  // supplies no value for it.
  EXPECT_EQ(j.dump(), R"({"id":1,"folder_id":1,"path":"/Users/Ann/Photos/A.jpg","filename":"A.jpg","size":10,"mtime":100,"created_at":)" +
                          std::to_string((*photos)[0].created_at) +
                          R"(,"description":"","ai_processed":0,"tags":[]})");
  auto folders = d.get_folders();
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].photo_count, 1);
  ASSERT_TRUE(d.set_setting("debug", "1").ok());
  auto v = d.get_setting("debug");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value_or(""), "1");
}

}  // namespace
}  // namespace kavo
