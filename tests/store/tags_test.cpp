/*
 * Runs the store's calls for tags, colour labels, ratings, lenses and custom tags on a real
 * library and compares what they leave in the tables. Links written by set_file_tags carry source
 * 1 and a score, those from the manual calls source 0 and 1.0, and a later write to the same file
 * and tag replaces the earlier one. The tag "unknown" gives way as soon as a file gets a real tag
 * by hand. Tag names match without regard to ASCII case, while colours and custom tag names are
 * compared exactly.
 */
#include <algorithm>

#include "db_test_util.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::ok;
using test::rows;
using test::scalar;

class TagsTest : public DbTest {
 protected:
  // The base part has to run first, because folder() needs the library it opens.
  void SetUp() override {
    DbTest::SetUp();
    lib = folder();
  }
  // name|confidence|source of the file's links, sorted by name.
  std::string links(int64_t id) {
    // The score is printed by SQLite from the stored double, so a float such as 0.3f shows its
    // widened digits. A file without links gives an empty string.
    return rows(raw(), "SELECT t.name, ft.confidence, ft.source FROM file_tags ft JOIN tags t ON "
                       "t.id = ft.tag_id WHERE ft.file_id = " + std::to_string(id) +
                       " ORDER BY t.name");
  }
  int64_t lib = 0;
};

TEST_F(TagsTest, SetFileTagsWidensTheScoreAndLastWriteWins) {
  int64_t id = file(lib, "a.jpg");
  ok(db->replace_manual_tags(id, {"tree"}));
  // tree was linked by hand with 1.0 and source 0. This write turns it into 0.5 with source 1, so
  // a manual link is not protected from it.
  ok(db->set_file_tags(id, {{"Cat", 0.3f}, {"tree", 0.5f}}, 1));
  EXPECT_EQ(links(id), "Cat|0.300000011920929|1;tree|0.5|1");
  // An empty list takes nothing away: tree keeps its link through this call and the next, which
  // replaces manual links only.
  ok(db->set_file_tags(id, {}, 1));
  ok(db->replace_manual_tags(id, {"CAT"}));  // maps to the stored Cat, now manual
  EXPECT_EQ(links(id), "Cat|1.0|0;tree|0.5|1");
  auto tags = ok(db->get_file_tags(id));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], (store::FileTag{"Cat", 1.0, 0}));
  EXPECT_EQ(tags[1], (store::FileTag{"tree", 0.5, 1}));
  EXPECT_EQ(Json(tags).dump(),
            R"([{"name":"Cat","confidence":1.0,"source":0},{"name":"tree","confidence":0.5,"source":1}])");
  // "CAT" was matched to the stored Cat and made no third tag row.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM tags"), "2");
}

TEST_F(TagsTest, ReplaceManualTags) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* want;
  };
  // Trimming also removes the ideographic space and the no-break space, so only Cat and dog remain
  // of the first list. Whether "unknown" goes depends on whether a text is left after trimming,
  // not on the length of the list.
  const Case cases[] = {
      {"trims, skips blanks, drops unknown",
       {"  Cat ", "", "dog", "\u3000\u00A0"},
       "Cat|1.0|0;dog|1.0|0;tree|0.5|1"},
      {"empty list keeps unknown", {}, "tree|0.5|1;unknown|1.0|1"},
      {"blanks only keep unknown", {"  "}, "tree|0.5|1;unknown|1.0|1"},
      {"unknown given by hand is removed again", {"unknown"}, "tree|0.5|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The links go with the files through the foreign key. The tag rows stay, so later cases meet
    // names that earlier ones created.
    exec(raw(), "DELETE FROM files");
    int64_t id = file(lib, "a.jpg");
    // bird is the earlier manual link and must be gone in each case, an empty list included. tree
    // has source 1 and must stay.
    ok(db->replace_manual_tags(id, {"bird"}));
    ok(db->set_file_tags(id, {{"tree", 0.5f}, {"unknown", 1.0f}}, 1));
    ok(db->replace_manual_tags(id, c.texts));
    EXPECT_EQ(links(id), c.want);
  }
}

TEST_F(TagsTest, AddManualTagsBatchCounts) {
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  ok(db->set_file_tags(a, {{"unknown", 1.0f}}, 1));
  // Two files times two usable texts makes 4. The blank is skipped, and removing "unknown" from a
  // does not add to the count.
  EXPECT_EQ(ok(db->add_manual_tags_batch({a, b}, {"x", " ", "y"})), 4u);
  EXPECT_EQ(links(a), "x|1.0|0;y|1.0|0");
  EXPECT_EQ(links(b), "x|1.0|0;y|1.0|0");
  // a already has x from the first call, yet the result is 1: files are counted once per text even
  // where the link existed before.
  EXPECT_EQ(ok(db->add_manual_tags_batch({a, a}, {"x"})), 1u);  // a repeated id counts once
  EXPECT_EQ(ok(db->add_manual_tags_batch({}, {"x"})), 0u);
  EXPECT_EQ(ok(db->add_manual_tags_batch({a}, {})), 0u);
  // Blank texts only: nothing written, but "unknown" still goes.
  ok(db->set_file_tags(b, {{"unknown", 1.0f}}, 1));
  EXPECT_EQ(ok(db->add_manual_tags_batch({b}, {" "})), 0u);
  EXPECT_EQ(links(b), "x|1.0|0;y|1.0|0");
  // An id without a file is passed over; no tag row is made for no file.
  EXPECT_EQ(ok(db->add_manual_tags_batch({a, 999}, {"z"})), 1u);
  EXPECT_EQ(links(a), "x|1.0|0;y|1.0|0;z|1.0|0");
  EXPECT_EQ(ok(db->add_manual_tags_batch({998, 999}, {"w"})), 0u);
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM tags WHERE name='w'"), "0");
}

TEST_F(TagsTest, UnknownTagCleanups) {
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  ok(db->set_file_tags(a, {{"unknown", 1.0f}, {"tree", 0.4f}}, 1));
  ok(db->set_file_tags(b, {{"UNKNOWN", 1.0f}}, 1));
  // Only a counts as stray, since it has tree beside "unknown". b has nothing else and keeps its
  // link.
  EXPECT_EQ(ok(db->cleanup_stray_unknown()), 1u);
  EXPECT_EQ(links(a), "tree|0.400000005960464|1");
  // "UNKNOWN" was linked to the tag row made for a, so its name reads back in lower case.
  EXPECT_EQ(links(b), "unknown|1.0|1");
  EXPECT_EQ(ok(db->cleanup_stray_unknown()), 0u);
  ok(db->clear_unknown_tag(b));
  // The second call finds nothing to remove and must still succeed.
  ok(db->clear_unknown_tag(b));
  EXPECT_EQ(links(b), "");
}

TEST_F(TagsTest, RemoveTagEverywhereIgnoresAsciiCase) {
  int64_t a = file(lib, "a.jpg");
  ok(db->replace_manual_tags(a, {"Sky", "sea"}));
  ok(db->remove_tag_everywhere("SKY"));
  EXPECT_EQ(links(a), "sea|1.0|0");
  // The tag row goes together with its links. get_all_tag_names also lists tags without links, so
  // a row left behind would show up here.
  EXPECT_EQ(ok(db->get_all_tag_names()), std::vector<std::string>{"sea"});
  ok(db->remove_tag_everywhere("nothing"));
}

TEST_F(TagsTest, ClearAllTagsOnFilesCountsLinksAndLabels) {
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  int64_t c = file(lib, "c.jpg");
  ok(db->replace_manual_tags(a, {"x", "y"}));
  ok(db->replace_manual_tags(b, {"x"}));
  ok(db->replace_manual_tags(c, {"x"}));
  ok(db->toggle_color_tag({a}, "red"));
  ok(db->set_rating(a, 5));
  // a loses the links x and y and the label red, b loses x: 4 in all. The rating is neither
  // counted nor cleared.
  EXPECT_EQ(ok(db->clear_all_tags_on_files({a, b})), 4u);
  EXPECT_EQ(links(c), "x|1.0|0");
  EXPECT_EQ(ok(db->get_file_by_id(a))->rating, 5);
  // The rows of x and y stay, even though no file has y any more.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM tags"), "2");
  // "Delete tags": the links go, the colour label stays.
  ok(db->replace_manual_tags(a, {"z"}));
  // The label was cleared above, so this toggle sets it again instead of removing it.
  ok(db->toggle_color_tag({a}, "red"));
  EXPECT_EQ(ok(db->clear_all_tags_on_files({a}, true)), 1u);
  EXPECT_EQ(links(a), "");
  EXPECT_EQ(ok(db->get_file_by_id(a))->colors, std::vector<std::string>{"red"});
}

TEST_F(TagsTest, AllTagNamesOrderAndMerging) {
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  ok(db->replace_manual_tags(a, {"Cat", "dog", "gone"}));
  ok(db->replace_manual_tags(b, {"cat"}));
  // This makes a tag row for "unknown". The next call drops the link but the name must stay out of
  // the list all the same.
  ok(db->set_file_tags(a, {{"unknown", 1.0f}}, 1));
  ok(db->replace_manual_tags(a, {"Cat", "dog"}));  // "gone" is left without links
  ok(db->add_custom_tag("cat", {}, 0.3));
  ok(db->add_custom_tag("Zebra", {}, 0.3));
  ok(db->add_custom_tag("Unknown", {}, 0.3));
  ok(db->add_custom_tag("apple", {}, 0.3));
  // Names with more photos come first: Cat has two, dog one. The rest have none and follow by name
  // without regard to case. The custom tag cat merges into the stored Cat, and "Unknown" is left
  // out.
  EXPECT_EQ(ok(db->get_all_tag_names()),
            (std::vector<std::string>{"Cat", "dog", "apple", "gone", "Zebra"}));
  exec(raw(), "DELETE FROM file_tags; DELETE FROM custom_tags;");
  ok(db->set_file_tags(a, {{"unknown", 1.0f}}, 1));
  // With no counted links left, the order is by name alone. apple and Zebra are gone because they
  // existed only as custom tags; adding one makes no row in tags.
  EXPECT_EQ(ok(db->get_all_tag_names()), (std::vector<std::string>{"Cat", "dog", "gone"}));
}

TEST_F(TagsTest, TagSearchExactThenLike) {
  // The last argument sets the order of the results, highest first: umlaut 60, sun 50, sunset 40,
  // both 30.
  int64_t sun = file(lib, "sun.jpg", 50);
  int64_t sunset = file(lib, "sunset.jpg", 40);
  int64_t both = file(lib, "both.jpg", 30);
  int64_t umlaut = file(lib, "umlaut.jpg", 60);
  ok(db->replace_manual_tags(sun, {"Sun"}));
  ok(db->replace_manual_tags(sunset, {"sunset"}));
  ok(db->replace_manual_tags(both, {"sunset", "sunrise"}));
  ok(db->replace_manual_tags(umlaut, {"Ä-sun"}));
  auto ids = [](const std::vector<store::FileRecord>& v) {
    std::vector<int64_t> out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  };
  // An exact name, case aside, ends the search there, so "sun" does not bring in sunset. Only
  // without one does a part of a name match, as with "su". In that step the underscore of
  // "sunr_se" stands for any one character and finds sunrise.
  const Case cases[] = {
      {"sun", {sun}},
      {"SUNSET", {sunset, both}},
      {"unse", {sunset, both}},
      {"su", {umlaut, sun, sunset, both, both}},  // a file with two matching tags comes twice
      {"sunr_se", {both}},
      {"moon", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids(ok(db->tag_search(c.text))), c.want);
  }
  // With the exact tag gone, the same text falls through to the partial match and finds Ä-sun,
  // sunset and, for its two tags, both twice.
  ok(db->remove_tag_everywhere("Sun"));
  EXPECT_EQ(ids(ok(db->tag_search("sun"))), (std::vector<int64_t>{umlaut, sunset, both, both}));
}

// A tag on more photos than a screenful of results: every one of them is
// found, by the exact name and by a part of it, newest first.
TEST_F(TagsTest, TagSearchFindsEveryPhotoWithTheTag) {
  constexpr int kPhotos = 1200;
  std::vector<int64_t> newest_first;
  for (int i = 0; i < kPhotos; ++i) {
    // The time grows with i, so each new file is newer than those before it and its id goes to the
    // front of the expected order.
    const int64_t id = file(lib, "p" + std::to_string(i) + ".jpg", 10 + i);
    ok(db->replace_manual_tags(id, {"beach"}));
    newest_first.insert(newest_first.begin(), id);
  }
  // "beach" takes the exact path and "eac" the partial one, so a limit on either of them would
  // show.
  for (const char* text : {"beach", "eac"}) {
    SCOPED_TRACE(text);
    const auto found = ok(db->tag_search(text));
    ASSERT_EQ(found.size(), static_cast<size_t>(kPhotos));
    EXPECT_EQ(found.front().id, newest_first.front());
    EXPECT_EQ(found.back().id, newest_first.back());
  }
}

TEST_F(TagsTest, ToggleColorTag) {
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  ok(db->toggle_color_tag({a}, "red"));
  // a is red and b is not. A mixed selection is completed, not flipped file by file, and the
  // result says that the colour is now set.
  EXPECT_TRUE(ok(db->toggle_color_tag({a, b}, "red")));
  EXPECT_EQ(rows(raw(), "SELECT file_id FROM color_tags WHERE color='red' ORDER BY file_id"),
            std::to_string(a) + ";" + std::to_string(b));
  // Once all the files have the colour, the same call takes it from them and returns false.
  EXPECT_FALSE(ok(db->toggle_color_tag({a, b}, "red")));
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags"), "0");
  ok(db->toggle_color_tag({a}, "red"));
  // If the repeated id counted as two files, one label for two would look like a mixed selection
  // and the call would add instead of remove.
  EXPECT_FALSE(ok(db->toggle_color_tag({a, a}, "red")));  // a repeated id counts once
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags"), "0");
  ok(db->toggle_color_tag({a}, "red"));
  EXPECT_TRUE(ok(db->toggle_color_tag({a}, "Red")));  // colours compare exactly
  EXPECT_FALSE(ok(db->toggle_color_tag({}, "red")));
  // An id without a file is passed over, whether it adds or removes.
  EXPECT_TRUE(ok(db->toggle_color_tag({b, 999, a}, "blue")));
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags WHERE color='blue'"), "2");
  // 999 can never have a label, so it must not count as a file still lacking one; otherwise this
  // call would add again and never reach removal.
  EXPECT_FALSE(ok(db->toggle_color_tag({b, 999, a}, "blue")));
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags WHERE color='blue'"), "0");
  EXPECT_FALSE(ok(db->toggle_color_tag({999}, "blue")));
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags WHERE color='blue'"), "0");
}

TEST_F(TagsTest, SetRating) {
  int64_t a = file(lib, "a.jpg");
  struct Case {
    int64_t rating;
    std::optional<int64_t> want;
  };
  // Zero and negative values clear the rating to none. 7 is stored as given, so the store sets no
  // upper bound at five.
  const Case cases[] = {{3, 3}, {0, std::nullopt}, {7, 7}, {-3, std::nullopt}, {1, 1}};
  for (const auto& c : cases) {
    ok(db->set_rating(a, c.rating));
    EXPECT_EQ(ok(db->get_file_by_id(a))->rating, c.want) << c.rating;
  }
}

TEST_F(TagsTest, LensList) {
  // The padded and the plain Canon 50mm become one entry, the spelling with a small c stays
  // another. Dashes alone, an empty text and a missing lens give no entry.
  const char* lenses[] = {" Canon 50mm ", "Canon 50mm", "----", "", nullptr, "canon 50mm", "Apple"};
  int i = 0;
  for (const char* l : lenses) {
    int64_t id = file(lib, std::to_string(i++) + ".jpg");
    ok(db->update_exif(id, l ? std::optional<std::string>(l) : std::nullopt, std::nullopt));
  }
  EXPECT_EQ(ok(db->get_lens_list()),
            (std::vector<std::string>{"Apple", "Canon 50mm", "canon 50mm"}));
}

TEST_F(TagsTest, CustomTags) {
  int64_t sky1 = ok(db->add_custom_tag("Sky", {1.0f, -2.5f}, 0.3));
  int64_t sky2 = ok(db->add_custom_tag("sky", {}, 0.2));
  EXPECT_NE(sky1, sky2);
  // A name that exists returns its id and changes nothing: the next check still finds the first
  // embedding and the threshold 0.3.
  EXPECT_EQ(ok(db->add_custom_tag("Sky", {9.0f}, 0.9)), sky1);
  // The embedding is stored as the raw bytes of its 32-bit floats, low byte first: 1.0 is 3F800000
  // and reads 0000803F, -2.5 is C0200000 and reads 000020C0. An empty one is a blob of length
  // zero, not NULL.
  EXPECT_EQ(rows(raw(), "SELECT hex(embedding), typeof(embedding), threshold FROM custom_tags ORDER BY id"),
            "0000803F000020C0|blob|0.3;|blob|0.2");
  int64_t a = file(lib, "a.jpg");
  int64_t b = file(lib, "b.jpg");
  ok(db->replace_manual_tags(a, {"SKY"}));
  ok(db->set_file_tags(b, {{"sky", 0.4f}}, 1));
  auto tags = ok(db->get_custom_tags());
  ASSERT_EQ(tags.size(), 2u);
  // Both photos count for both custom tags. a and b are linked to the same tag row SKY, and custom
  // names are matched to it without regard to case.
  EXPECT_EQ(tags[0], (store::CustomTag{sky1, "Sky", 0.3, 0, 1, 2}));
  EXPECT_EQ(tags[1], (store::CustomTag{sky2, "sky", 0.2, 0, 1, 2}));
  EXPECT_EQ(Json(tags[0]).dump(),
            R"({"id":1,"name":"Sky","threshold":0.3,"ref_count":0,"enabled":1,"photo_count":2})");
  EXPECT_EQ(ok(db->get_custom_tag_name(sky2)), "sky");
  EXPECT_EQ(ok(db->get_custom_tag_name(999)), std::nullopt);
  ok(db->delete_custom_tag(sky2));
  ok(db->delete_custom_tag(999));
  EXPECT_EQ(ok(db->get_custom_tags()).size(), 1u);
  EXPECT_EQ(links(a), "SKY|1.0|0");  // deleting a custom tag keeps the links
}

TEST_F(TagsTest, ClearAllTagsKeepsLabelsAndIdCounters) {
  int64_t a = file(lib, "a.jpg");
  ok(db->replace_manual_tags(a, {"x", "y"}));
  ok(db->add_custom_tag("c", {}, 0.3));
  ok(db->toggle_color_tag({a}, "red"));
  ok(db->clear_all_tags());
  EXPECT_TRUE(ok(db->get_all_tag_names()).empty());
  EXPECT_TRUE(ok(db->get_custom_tags()).empty());
  EXPECT_EQ(ok(db->get_file_by_id(a))->colors, std::vector<std::string>{"red"});
  ok(db->replace_manual_tags(a, {"z"}));
  // x and y had the ids 1 and 2. AUTOINCREMENT keeps its counter when the rows are deleted, so z
  // gets 3 and no old id is used again; likewise the custom tag d gets 2 after c.
  EXPECT_EQ(scalar(raw(), "SELECT id FROM tags WHERE name='z'"), "3");
  EXPECT_EQ(ok(db->add_custom_tag("d", {}, 0.3)), 2);
}

}  // namespace
}  // namespace kavo
