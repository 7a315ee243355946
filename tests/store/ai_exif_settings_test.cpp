/*
 * Tests the store's embedding blobs and its queries for AI work, tags, EXIF data, reject metrics
 * and settings. Each database test adds files through the fixture, changes them through db, and
 * checks the result either through db again or with plain SQL on raw(). Much of the work is about
 * which files a query still reports as due, and what puts them back on that list. Several tests
 * write file ids as numbers, so they depend on ids counting up from 1 in the order the files are
 * added.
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
using test::upsert;

// Keeps the order of the query's answer, so comparisons through this overload check the order as
// well.
std::vector<int64_t> ids(const std::vector<store::IdPath>& v) {
  std::vector<int64_t> out;
  for (const auto& [id, _] : v) out.push_back(id);
  return out;
}

// Sorts its own copy, so comparisons through this overload ignore the order in which the rows came
// back.
std::vector<int64_t> ids(std::vector<store::IdVector> v) {
  std::vector<int64_t> out;
  for (const auto& [id, _] : v) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EmbeddingBlob, LittleEndianFloatsWithoutHeader) {
  // The explicit length 8 is needed because the literal starts with a zero byte and would
  // otherwise become an empty string. 1.0f is 0x3F800000, stored lowest byte first as 00 00 80 3F.
  EXPECT_EQ(store::encode_embedding({1.0f, -2.5f}), std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  EXPECT_EQ(store::encode_embedding({}), "");
  struct Case {
    size_t bytes;
    size_t floats;
  };
  // Bytes that do not fill a whole float are dropped: 10 bytes give 2 floats, 3 bytes give none.
  for (auto c : {Case{10, 2}, Case{3, 0}, Case{0, 0}, Case{8, 2}})
    EXPECT_EQ(store::decode_embedding(std::string(c.bytes, '\x01')).size(), c.floats) << c.bytes;
  EXPECT_EQ(store::decode_embedding(store::encode_embedding({1.0f, -2.5f})),
            (std::vector<float>{1.0f, -2.5f}));
}

TEST_F(DbTest, EmbeddingReadsAndWrites) {
  int64_t f = folder();
  int64_t a = file(f, "a.jpg");
  // has_embedding answers false both for a file without a blob and for an unknown id;
  // get_embedding tells the two apart.
  EXPECT_FALSE(ok(db->has_embedding(a)));
  EXPECT_FALSE(ok(db->has_embedding(999)));
  EXPECT_EQ(ok(db->get_embedding(999)), std::nullopt);
  EXPECT_FALSE(db->get_embedding(a).ok());  // NULL is an error, not none
  ok(db->update_embedding(a, {1.0f, -2.5f}));
  EXPECT_EQ(scalar(raw(), "SELECT hex(embedding) FROM files"), "0000803F000020C0");
  // Storing a blob leaves the AI state at 0, so a caller has to set the state separately.
  EXPECT_EQ(scalar(raw(), "SELECT ai_processed FROM files"), "0");
  EXPECT_TRUE(ok(db->has_embedding(a)));
  EXPECT_EQ(ok(db->get_embedding(a)), (std::vector<float>{1.0f, -2.5f}));
  // An empty vector is stored as an empty value, not as NULL: reading it back succeeds.
  ok(db->update_embedding(a, {}));
  EXPECT_EQ(ok(db->get_embedding(a)), std::vector<float>{});
}

TEST_F(DbTest, UsableEmbeddingsFollowTheAiState) {
  int64_t f = folder();
  struct Row {
    int64_t state;
    bool embedding;
    bool usable;
  };
  // Usable takes both a blob and state 2 or 3. Row 0 has only the blob and row 3 only the state,
  // so ids 2 and 3 remain.
  const Row table[] = {{0, true, false}, {2, true, true}, {3, true, true}, {3, false, false}, {0, false, false}};
  std::vector<int64_t> usable;
  for (size_t i = 0; i < std::size(table); ++i) {
    int64_t id = file(f, std::to_string(i) + ".jpg");
    // The vector holds the row index, which is the id minus 1, so the loop further down can tell
    // whether each vector came back with its own id.
    if (table[i].embedding) ok(db->update_embedding(id, {float(i)}));
    ok(db->set_ai_processed(id, table[i].state));
    if (table[i].usable) usable.push_back(id);
  }
  std::vector<int64_t> listed = ok(db->get_usable_embedding_ids());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, usable);
  // The search matrix's read: every id asked for that has a blob, whatever its state.
  std::vector<int64_t> all(std::size(table));
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i + 1);
  auto chosen = ok(db->get_embeddings_by_ids(all));
  std::vector<int64_t> with_blob;
  for (size_t i = 0; i < std::size(table); ++i)
    if (table[i].embedding) with_blob.push_back(all[i]);
  EXPECT_EQ(ids(chosen), with_blob);
  for (const auto& [id, v] : chosen) EXPECT_EQ(v, std::vector<float>{float(id - 1)}) << id;
  EXPECT_EQ(ids(ok(db->get_embeddings_missing_eyes())), usable);
  // Any stored answer takes the file off the missing list, so of ids 2 and 3 only 3 is left.
  ok(db->update_reject_eyes(usable[0], true));
  EXPECT_EQ(ids(ok(db->get_embeddings_missing_eyes())), std::vector<int64_t>{usable[1]});
  EXPECT_EQ(scalar(raw(), "SELECT eyes_closed FROM files WHERE id = " + std::to_string(usable[0])), "1");
}

TEST_F(DbTest, ReindexEmbeddings) {
  int64_t f = folder();
  int64_t a = file(f, "a.jpg");
  int64_t b = file(f, "b.jpg");
  for (int64_t id : {a, b}) {
    ok(db->update_embedding(id, {1.0f}));
    ok(db->set_ai_processed(id, 3));
  }
  ok(db->replace_manual_tags(a, {"mine"}));
  ok(db->set_file_tags(a, {{"ai", 0.5f}}, 1));
  ok(db->set_file_tags(b, {{"unknown", 1.0f}}, 1));
  // Reindexing makes both files pending again and removes the tag links made by set_file_tags. The
  // manual link stays, and so do all three tag names.
  ok(db->reindex_embeddings());
  EXPECT_TRUE(ok(db->get_usable_embedding_ids()).empty());
  EXPECT_EQ(ids(ok(db->get_pending_ai_files(-1))), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(rows(raw(), "SELECT t.name FROM file_tags ft JOIN tags t ON t.id = ft.tag_id"), "mine");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM tags"), "3");
}

TEST_F(DbTest, PendingAiFilesLimit) {
  int64_t f = folder();
  for (int i = 0; i < 4; ++i) file(f, std::to_string(i) + ".jpg");
  ok(db->set_ai_processed(2, 3));
  // A limit of 2 counts pending files only: id 2 is done, so the answer is 1 and 3. Zero gives
  // nothing and -1 means no limit.
  EXPECT_EQ(ids(ok(db->get_pending_ai_files(2))), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(ok(db->get_pending_ai_files(0)).empty());
  EXPECT_EQ(ids(ok(db->get_pending_ai_files(-1))), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(ok(db->get_pending_ai_files(1))[0].second, "/lib/0.jpg");
}

TEST_F(DbTest, FilesMissingAnyTag) {
  int64_t f = folder();
  int64_t only_cat = file(f, "a.jpg");
  int64_t both = file(f, "b.jpg");
  int64_t none = file(f, "c.jpg");
  EXPECT_TRUE(ok(db->get_files_missing_any_tag_after(0, 100)).empty());  // no custom tags
  ok(db->add_custom_tag("cat", {}, 0.3));
  ok(db->add_custom_tag("dog", {}, 0.3));
  // Tag names match whatever their case, so "Cat" covers the custom tag "cat".
  ok(db->replace_manual_tags(only_cat, {"Cat"}));
  ok(db->replace_manual_tags(both, {"CAT"}));
  // A score of 0.1 still counts as having the tag, although "dog" was added with 0.3.
  ok(db->set_file_tags(both, {{"Dog", 0.1f}}, 1));
  EXPECT_EQ(ids(ok(db->get_files_missing_any_tag_after(0, 100))), (std::vector<int64_t>{only_cat, none}));
  EXPECT_EQ(ids(ok(db->get_files_missing_any_tag_after(0, 1))), (std::vector<int64_t>{only_cat}));
  // The first argument is the last id already seen and is itself left out, so a caller pages by
  // passing the last id of the previous page.
  EXPECT_EQ(ids(ok(db->get_files_missing_any_tag_after(only_cat, 100))), (std::vector<int64_t>{none}));
  EXPECT_TRUE(ok(db->get_files_missing_any_tag_after(none, 100)).empty());
}

TEST_F(DbTest, ExifBackfillQueries) {
  int64_t f = folder();
  std::vector<int64_t> all;
  // Ids start at 1 but names at 0, so id 3 is "/lib/2.jpg".
  for (int i = 0; i < 12; ++i) all.push_back(file(f, std::to_string(i) + ".jpg"));
  // Due files 3, 5, 9, 12: the rest are already read and fingerprinted (or
  // found unreadable); 12 has its EXIF data but no fingerprint (a row of an
  // earlier build).
  for (int64_t id : all)
    if (id != 3 && id != 5 && id != 9) ok(db->update_exif(id, std::nullopt, std::nullopt));
  for (int64_t id : all)
    if (id != 3 && id != 5 && id != 9 && id != 12) ok(db->set_fingerprints({{id, 0, 0, {}}}));
  // Limit 2 and offset 1 over the due files 3, 5, 9 and 12 give 5 and 9.
  EXPECT_EQ(ids(ok(db->get_files_missing_exif(2, 1))), (std::vector<int64_t>{5, 9}));
  auto page = ok(db->get_files_missing_exif(500, 0));
  EXPECT_EQ(page[0], (store::IdPath{3, "/lib/2.jpg"}));

  ok(db->update_exif(3, std::string("RF 50mm"), 50.0));
  ok(db->update_reject_exposure(3, true, false));
  // A second read that finds nothing must clear the old lens and focal length, yet still leave the
  // file marked as checked.
  ok(db->update_exif(3, std::nullopt, std::nullopt));
  ok(db->set_fingerprints({{3, 10, 100, "10:ab"}}));
  EXPECT_EQ(rows(raw(), "SELECT COALESCE(lens,'NULL'), COALESCE(focal_length,'NULL'), exif_checked FROM files WHERE id=3"),
            "NULL|NULL|1");
  EXPECT_EQ(ids(ok(db->get_files_missing_exif(500, 0))), (std::vector<int64_t>{5, 9, 12}));
  // A changed file is due again; its reject flags stay.
  upsert(*db, f, {"/lib/2.jpg", "/lib/2.jpg", "2.jpg", 99, 99});
  EXPECT_EQ(ids(ok(db->get_files_missing_exif(500, 0))), (std::vector<int64_t>{3, 5, 9, 12}));
  EXPECT_EQ(ok(db->get_file_by_id(3))->overexposed, 1);
}

TEST_F(DbTest, ExposureQueriesAndReset) {
  EXPECT_EQ(ok(db->count_files_missing_exposure()), 0);
  EXPECT_TRUE(ok(db->get_files_missing_exposure(50, 0)).empty());
  EXPECT_TRUE(ok(db->get_embeddings_missing_eyes()).empty());
  int64_t f = folder();
  for (int i = 0; i < 3; ++i) file(f, std::to_string(i) + ".jpg");
  EXPECT_EQ(ok(db->count_files_missing_exposure()), 3);
  // The flags are passed as overexposed, then underexposed. Storing them, even when one is false,
  // takes file 2 off the missing list.
  ok(db->update_reject_exposure(2, true, false));
  EXPECT_EQ(rows(raw(), "SELECT overexposed, underexposed FROM files WHERE id=2"), "1|0");
  EXPECT_EQ(ok(db->count_files_missing_exposure()), 2);
  EXPECT_EQ(ids(ok(db->get_files_missing_exposure(50, 0))), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ids(ok(db->get_files_missing_exposure(1, 1))), (std::vector<int64_t>{3}));
  ok(db->update_embedding(1, {1.0f}));
  ok(db->set_ai_processed(1, 2));
  // False is a stored answer too, so file 1 is listed for eyes again below only because of the
  // reset.
  ok(db->update_reject_eyes(1, false));
  ok(db->update_exif(1, std::string("L"), 1.0));
  // The reset clears the exposure and eyes results of every file but leaves the embedding, the AI
  // state and the EXIF data alone.
  ok(db->reset_reject_metrics());
  EXPECT_EQ(ok(db->count_files_missing_exposure()), 3);
  EXPECT_EQ(ids(ok(db->get_embeddings_missing_eyes())), std::vector<int64_t>{1});
  EXPECT_EQ(ok(db->get_file_by_id(1))->lens, "L");
}

TEST_F(DbTest, Settings) {
  EXPECT_EQ(ok(db->get_setting("debug")), std::nullopt);
  ok(db->set_setting("debug", "1"));
  // Setting a key again replaces its value, so the table ends with two rows. Keys are
  // case-sensitive.
  ok(db->set_setting("debug", "0"));
  EXPECT_EQ(ok(db->get_setting("debug")), "0");
  EXPECT_EQ(ok(db->get_setting("DEBUG")), std::nullopt);
  // An empty value is kept as a value and differs from a key that was never set.
  ok(db->set_setting("language", ""));
  EXPECT_EQ(ok(db->get_setting("language")), "");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM settings"), "2");
  // A blob in the value column is reported as an error, not returned as text.
  exec(raw(), "UPDATE settings SET value = x'00' WHERE key = 'language'");
  EXPECT_FALSE(db->get_setting("language").ok());
}

}  // namespace
}  // namespace kavo
