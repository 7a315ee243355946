// A vanished row is out of every list and count of the library, keeps its
// marks, comes back whole, and goes for good after it is kept long enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <ctime>

#include "db_test_util.h"

namespace kavo {
namespace {

using test::ok;

class Vanished : public test::DbTest {
 protected:
  int64_t f = 0, shown = 0, gone = 0;
  void SetUp() override {
    DbTest::SetUp();
    f = folder();
    shown = file(f, "beach.jpg", 100);
    gone = file(f, "beach2.jpg", 200);
    // Both carry what makes them turn up in each list.
    for (int64_t id : {shown, gone}) {
      ok(db->set_rating(id, 4));
      ok(db->update_description(id, "at the beach"));
      ok(db->replace_manual_tags(id, {"sea"}));
      ok(db->update_exif(id, std::string("RF 50mm"), 50.0));
      ok(db->update_embedding(id, std::vector<float>(4, 0.5f)));
      ok(db->set_ai_processed(id, id == shown ? store::kAiDone : store::kAiPending));
    }
    ok(db->update_exif(gone, std::string("Only Gone 35mm"), 35.0));
    ok(db->replace_manual_tags(gone, {"sea", "gone-only"}));
    ok(db->set_ai_processed(gone, store::kAiPending));
    ok(db->update_embedding(gone, std::vector<float>(4, 0.5f)));
  }
  void hide() {
    auto hidden = ok(db->hide_files({{gone, utils_key("/lib/beach2.jpg"), f}}));
    ASSERT_EQ(hidden, std::vector<int64_t>{gone});
  }
};

std::vector<int64_t> ids_of(const std::vector<store::FileRecord>& v) {
  std::vector<int64_t> out;
  for (const auto& r : v) out.push_back(r.id);
  return out;
}
std::vector<int64_t> ids_of(const std::vector<store::IdPath>& v) {
  std::vector<int64_t> out;
  for (const auto& r : v) out.push_back(r.first);
  return out;
}
bool has(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

TEST_F(Vanished, RowsAreOutOfEveryListAndCount) {
  struct Query {
    const char* name;
    std::function<std::vector<int64_t>()> ids;
  };
  const std::vector<Query> queries = {
      {"photos of all folders", [&] { return ids_of(ok(db->get_photos(std::nullopt))); }},
      {"photos of the folder", [&] { return ids_of(ok(db->get_photos(f))); }},
      {"every file (duplicates)", [&] { return ids_of(ok(db->get_all_files_full())); }},
      {"file-name search", [&] { return ids_of(ok(db->search_files("beach"))); }},
      {"description search", [&] { return ids_of(ok(db->search_description("beach"))); }},
      {"tag search", [&] { return ids_of(ok(db->tag_search("sea"))); }},
      {"AI pending", [&] { return ids_of(ok(db->get_pending_ai_files(100))); }},
      {"AI pending, paged", [&] { return ids_of(ok(db->get_pending_ai_files_after(0, 100))); }},
      {"usable embeddings", [&] { return ok(db->get_usable_embedding_ids()); }},
      {"exposure due", [&] { return ids_of(ok(db->get_files_missing_exposure(100, 0))); }},
  };
  for (const auto& q : queries) EXPECT_TRUE(has(q.ids(), gone) || std::string(q.name) == "usable embeddings" ||
                                            std::string(q.name).rfind("AI pending", 0) == 0)
      << q.name << " misses the row before it vanished";
  hide();
  for (const auto& q : queries) EXPECT_FALSE(has(q.ids(), gone)) << q.name;
  EXPECT_EQ(ok(db->get_folders()).at(0).photo_count, 1);
  EXPECT_EQ(ok(db->count_files_missing_exposure()), 1);
  EXPECT_EQ(ok(db->get_folder_paths(f)), std::vector<std::string>{utils_key("/lib/beach.jpg")});
  const auto lenses = ok(db->get_lens_list());
  EXPECT_EQ(std::count(lenses.begin(), lenses.end(), "Only Gone 35mm"), 0);
  const auto tags = ok(db->get_all_tag_names());
  EXPECT_EQ(tags.front(), "sea");
  EXPECT_TRUE(ok(db->get_file_map(f)).count(utils_key("/lib/beach.jpg")));
  EXPECT_EQ(ok(db->get_file_map(f)).size(), 1u);
  // Its key is free for another file, which is a photo of its own.
  const int64_t other = file(f, "beach2.jpg", 300);
  EXPECT_NE(other, gone);
  EXPECT_EQ(ok(db->get_file_by_id(gone))->rating, 4);
}

TEST_F(Vanished, ComesBackWholeAndExpires) {
  hide();
  auto moved = ok(db->move_rows({{gone, "", f, utils_key("/lib/back/beach2.jpg"), "/lib/back/beach2.jpg", "beach2.jpg",
                                  10, 200, 1, 2, "10:ab"}}));
  EXPECT_EQ(moved, std::vector<int64_t>{gone});
  auto rec = ok(db->get_file_by_id(gone));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, "/lib/back/beach2.jpg");
  EXPECT_EQ(rec->rating, 4);
  EXPECT_EQ(rec->description, "at the beach");
  EXPECT_TRUE(has(ids_of(ok(db->get_photos(f))), gone));
  // Kept for the whole time, then gone with its links.
  ok(db->hide_files({{gone, utils_key("/lib/back/beach2.jpg"), f}}));
  EXPECT_EQ(ok(db->purge_vanished(int64_t(std::time(nullptr)) - store::kVanishedKeepSeconds)), 0u);
  EXPECT_TRUE(ok(db->get_file_by_id(gone)));
  EXPECT_EQ(ok(db->purge_vanished(int64_t(std::time(nullptr)) + 1)), 1u);
  EXPECT_FALSE(ok(db->get_file_by_id(gone)));
  EXPECT_EQ(ok(db->get_file_tags(gone)).size(), 0u);
}

// Two scans that ran side by side each read one row as the one their file
// is (its content matched) and ask to move it: the first moves it, the
// second is passed over and leaves its file to be a new photo, whether the
// row was read vanished or shown.
TEST_F(Vanished, TwoScansNeverBothMoveOneRow) {
  struct Case {
    const char* name;
    bool read_vanished;
  } cases[] = {{"read vanished", true}, {"read shown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t row = c.read_vanished ? gone : shown;
    const std::string from = c.read_vanished ? "" : utils_key("/lib/beach.jpg");
    if (c.read_vanished) hide();
    const std::string tag = c.read_vanished ? "v" : "s";
    auto move_to = [&](const std::string& dir) {
      const std::string path = "/lib/" + dir + tag + "/beach.jpg";
      return ok(db->move_rows({{row, from, f, utils_key(path), path, "beach.jpg", 100, 1, 1, 2, "100:ab"}}));
    };
    EXPECT_EQ(move_to("a"), std::vector<int64_t>{row});
    EXPECT_EQ(move_to("b"), std::vector<int64_t>{});
    auto rec = ok(db->get_file_by_id(row));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->path, "/lib/a" + tag + "/beach.jpg");
    EXPECT_EQ(rec->rating, 4);
    EXPECT_FALSE(ok(db->get_file_map(f)).count(utils_key("/lib/b" + tag + "/beach.jpg")));
  }
}

}  // namespace
}  // namespace kavo
