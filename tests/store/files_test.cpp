/*
 * These tests run the library's folder and file operations against a fresh database per test and
 * pin what each leaves in the rows. A typical test arranges rows through the operations
 * themselves, turning to raw SQL for bulk rows, fixed times or a size limit. It then calls the
 * operation under test and reads the outcome back through the getters or a direct count. The
 * unwrapping helper throws on an error, so a failed step ends the test before later checks use its
 * value. Several expected ids are literal, which relies on the database being new and on the order
 * of the inserts.
 */
#include <algorithm>
#include <map>

#include "db_test_util.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::ok;
using test::rows;
using test::scalar;
using test::upsert;

// Keeps order and repeats, so comparing two id lists checks sorting and paging without comparing
// whole records.
std::vector<int64_t> ids_of(const std::vector<store::FileRecord>& v) {
  std::vector<int64_t> out;
  for (const auto& r : v) out.push_back(r.id);
  return out;
}

TEST_F(DbTest, AddFolderMatchesByStorageKey) {
  int64_t a = ok(db->add_folder("/Users/Ann/Photos"));
  // Written between the two adds to show that the second one finds the row instead of replacing
  // it: a new folder's scan time reads 0, not 1234.
  ok(db->update_last_scan_time(a, 1234));
  int64_t b = ok(db->add_folder("/Users/Ann/Photos/"));
  EXPECT_EQ(a, b);
  auto folders = ok(db->get_folders());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, "/Users/Ann/Photos");
  EXPECT_EQ(folders[0].last_scan_time, 1234);
  EXPECT_EQ(ok(db->get_folder_keys()), (std::vector<store::IdPath>{{a, "/Users/Ann/Photos"}}));
  // Another letter case is another folder.
  int64_t c = ok(db->add_folder("/users/ann/photos"));
  // The storage key drops the trailing slash but keeps letter case, so only this third path makes
  // a second row.
  EXPECT_NE(c, a);
  EXPECT_EQ(ok(db->get_folders()).size(), 2u);
}

TEST_F(DbTest, GetFoldersNewestFirstWithCounts) {
  int64_t a = folder("/lib");
  int64_t b = folder("/b");
  // Both folders are created within moments of each other. Fixed times make the order and the
  // printed created_at independent of the clock.
  exec(raw(), "UPDATE folders SET created_at = 10 WHERE id = " + std::to_string(a));
  exec(raw(), "UPDATE folders SET created_at = 20 WHERE id = " + std::to_string(b));
  file(a, "1.jpg");
  file(a, "2.jpg");
  auto folders = ok(db->get_folders());
  ASSERT_EQ(folders.size(), 2u);
  // A folder without files is still listed, with a count of 0; the values after the path are
  // created_at, photo count and last scan time.
  EXPECT_EQ(folders[0], (store::Folder{b, "/b", 20, 0, 0}));
  EXPECT_EQ(folders[1], (store::Folder{a, "/lib", 10, 2, 0}));
  // The literal id 1 holds because this folder is the first one added to a new database.
  EXPECT_EQ(Json(folders[1]).dump(),
            R"({"id":1,"path":"/lib","created_at":10,"photo_count":2,"last_scan_time":0})");
}

TEST_F(DbTest, UpsertOfAnExistingKeyKeepsUserDataAndResetsState) {
  int64_t f = folder();
  int64_t id = file(f, "a.jpg", 100, 10);
  // Read before the raw update below overwrites it; the later check against 0 shows that the first
  // insert did stamp a creation time.
  int64_t created = ok(db->get_file_by_id(id))->created_at;
  ok(db->update_description(id, "beach"));
  ok(db->update_embedding(id, {1.0f, 2.0f}));
  ok(db->set_ai_processed(id, 3));
  ok(db->set_rating(id, 4));
  ok(db->update_exif(id, std::string("50mm"), 50.0));
  ok(db->update_reject_exposure(id, true, false));
  ok(db->replace_manual_tags(id, {"sea"}));
  ok(db->toggle_color_tag({id}, "red"));
  // 5 is a value no clock would give, so finding it again after the upsert proves the creation
  // time was kept rather than stamped anew.
  exec(raw(), "UPDATE files SET created_at = 5");
  int64_t other = folder("/other");

  // Only the storage key, the first value, equals the old row's. The folder, shown path, name,
  // size and time all differ, and still the old id comes back: the key alone decides which row is
  // meant, even across folders.
  EXPECT_EQ(upsert(*db, other, {"/lib/a.jpg", "/LIB/A.jpg", "A.jpg", 20, 200}), id);
  auto r = *ok(db->get_file_by_id(id));
  EXPECT_EQ(r.folder_id, other);
  EXPECT_EQ(r.path, "/LIB/A.jpg");
  EXPECT_EQ(r.filename, "A.jpg");
  EXPECT_EQ(r.size, 20);
  EXPECT_EQ(r.mtime, 200);
  EXPECT_EQ(r.created_at, 5);
  EXPECT_NE(created, 0);
  EXPECT_EQ(r.description, "beach");
  // This was 3 before the upsert. Together with exif_checked at the end it is the state that goes
  // back to 0, while the values already derived, such as lens, exposure and embedding, stay in
  // place.
  EXPECT_EQ(r.ai_processed, 0);
  EXPECT_EQ(r.rating, 4);
  EXPECT_EQ(r.lens, "50mm");
  EXPECT_EQ(r.focal_length, 50.0);
  EXPECT_EQ(r.overexposed, 1);
  EXPECT_EQ(r.underexposed, 0);
  EXPECT_EQ(r.tags, std::vector<std::string>{"sea"});
  EXPECT_EQ(r.colors, std::vector<std::string>{"red"});
  EXPECT_TRUE(ok(db->has_embedding(id)));
  EXPECT_EQ(scalar(raw(), "SELECT exif_checked FROM files"), "0");
}

// Without the folder's row an upsert fails on the foreign key and leaves
// the row of that key as it was, in whatever folder it is.
TEST_F(DbTest, UpsertIntoAFolderThatIsGoneWritesNothing) {
  int64_t f = folder();
  int64_t id = file(f, "a.jpg", 100, 10);
  int64_t gone = folder("/gone");
  ok(db->remove_folder(gone));
  // The first key already has a row in another folder and the second has none, so both the update
  // and the insert side of an upsert meet the missing folder.
  for (const char* key : {"/lib/a.jpg", "/lib/new.jpg"}) {
    SCOPED_TRACE(key);
    auto r = db->upsert_files(gone, {{key, "/shown/x.jpg", "x.jpg", 1, 1}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "FOREIGN KEY constraint failed");
    EXPECT_TRUE(r.ids.empty());
  }
  // The refused upsert carried size 1 and another shown path, so the old folder, path and size
  // together show that no part of it was applied.
  auto row = *ok(db->get_file_by_id(id));
  EXPECT_EQ(row.folder_id, f);
  EXPECT_EQ(row.path, "/lib/a.jpg");
  EXPECT_EQ(row.size, 10);
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files"), "1");
}

TEST_F(DbTest, FileMapAndFolderPaths) {
  int64_t f = folder();
  int64_t g = folder("/g");
  file(f, "A.jpg", 100, 10);
  file(f, "b.jpg", 200, 20);
  upsert(*db, g, {"/g/c.jpg", "/g/c.jpg", "c.jpg", 1, 1});
  // The pairs are size then time, the reverse of the helper's arguments: file(f, "A.jpg", 100, 10)
  // has time 100 and size 10 and is expected as {10, 100}.
  std::map<std::string, std::pair<int64_t, int64_t>> want{{"/lib/A.jpg", {10, 100}}, {"/lib/b.jpg", {20, 200}}};
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const auto& [key, row] : ok(db->get_file_map(f))) got[key] = {row.size, row.mtime};
  EXPECT_EQ(got, want);
  // Sorted before comparing, so the test does not tie the operation to an order of its paths.
  auto keys = ok(db->get_folder_paths(f));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/lib/A.jpg", "/lib/b.jpg"}));
  auto shown = ok(db->get_folder_display_paths(f));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"/lib/A.jpg", "/lib/b.jpg"}));
  // An id without a folder gives an empty map, not an error, so a caller cannot tell it from an
  // empty folder.
  EXPECT_TRUE(ok(db->get_file_map(999)).empty());
}

TEST_F(DbTest, DeleteMissing) {
  struct Case {
    const char* name;
    store::SeenSet seen;
    uint64_t deleted;
    size_t left;
  };
  // Each case starts with three files. In the last one "/elsewhere" has no row and is ignored: two
  // of the three keys are seen, so one file is deleted and two are left.
  const Case cases[] = {
      {"empty seen set deletes all", {}, 3, 0},
      {"all seen deletes none", {"/lib/a.jpg", "/lib/b.jpg", "/lib/c.jpg"}, 0, 3},
      {"one missing", {"/lib/a.jpg", "/lib/c.jpg", "/elsewhere"}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, files included, so the counts below start from the same
    // three files each time.
    exec(raw(), "DELETE FROM folders");
    int64_t f = folder();
    int64_t other = folder("/other");
    upsert(*db, other, {"/other/x.jpg", "/other/x.jpg", "x.jpg", 1, 1});
    int64_t a = file(f, "a.jpg");
    file(f, "b.jpg");
    file(f, "c.jpg");
    ok(db->toggle_color_tag({a}, "red"));
    EXPECT_EQ(ok(db->delete_missing(f, c.seen)), c.deleted);
    EXPECT_EQ(ok(db->get_file_map(f)).size(), c.left);
    // The key of this file is in none of the seen sets, yet it stays: only rows of the folder
    // passed in may be deleted.
    EXPECT_EQ(ok(db->get_file_map(other)).size(), 1u);
  }
  // Labels of deleted files go with them.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags ct LEFT JOIN files f ON f.id = ct.file_id WHERE f.id IS NULL"), "0");
}

TEST_F(DbTest, RemoveFolderCascadesButKeepsTagNames) {
  int64_t f = folder();
  int64_t id = file(f, "a.jpg");
  ok(db->replace_manual_tags(id, {"sea"}));
  ok(db->toggle_color_tag({id}, "red"));
  ok(db->remove_folder(f));
  ok(db->remove_folder(f));  // no row: no error
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files"), "0");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM file_tags"), "0");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM color_tags"), "0");
  // The links between files and tags go with the files, but the name stays listed even though no
  // file carries it any more.
  EXPECT_EQ(ok(db->get_all_tag_names()), std::vector<std::string>{"sea"});
}

TEST_F(DbTest, DeleteFileAndGetFileById) {
  int64_t f = folder();
  int64_t id = file(f, "a.jpg");
  ok(db->replace_manual_tags(id, {"sea"}));
  ok(db->delete_file(id));
  ok(db->delete_file(id));
  // The lookup itself succeeds and holds an empty optional; a missing file is an answer here, not
  // an error.
  EXPECT_FALSE(ok(db->get_file_by_id(id)).has_value());
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM file_tags"), "0");
}

TEST_F(DbTest, GetFilesByIdsFollowsArgumentOrder) {
  int64_t f = folder();
  for (int i = 1; i <= 7; ++i) file(f, std::to_string(i) + ".jpg");
  // The seven inserts into a new database get ids 1 to 7. The unknown 99 is skipped without
  // leaving a gap, and 3, asked for twice, comes back twice, so the result can be shorter than the
  // argument and positions need not line up.
  EXPECT_EQ(ids_of(ok(db->get_files_by_ids({7, 3, 99, 3}))), (std::vector<int64_t>{7, 3, 3}));
}

TEST_F(DbTest, GetPhotosListsEveryRecordNewestFirstInStablePages) {
  int64_t f = folder();
  int64_t g = folder("/g");
  // Bulk rows in one transaction keep the test fast: 2,600 in one folder and
  // 700 in the other, every ten of them sharing a modification time, so the
  // order of equal times decides whether pages overlap.
  const auto bulk = [&](int64_t id, const char* root, int n) {
    // Integer division sets the times: rows 1 to 9 get 0, rows 10 to 19 get 1, and row 2600 alone
    // gets 260. That fixes both ends of the sorted list, which the checks below rely on.
    exec(raw(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
             ") INSERT INTO files(folder_id, path, display_path, filename, size, mtime, created_at) "
             "SELECT " + std::to_string(id) + ", '" + root + "' || i, '" + root + "' || i, i, 1, i / 10, 0 FROM n");
  };
  bulk(f, "/lib/", 2600);
  bulk(g, "/g/", 700);
  // True when times fall and, within one time, ids rise. The id makes the order total, without
  // which equal times could swap between two queries and a page could repeat or miss a record.
  const auto newest_first = [](const std::vector<store::FileRecord>& v) {
    return std::is_sorted(v.begin(), v.end(), [](auto& a, auto& b) {
      return a.mtime != b.mtime ? a.mtime > b.mtime : a.id < b.id;
    });
  };
  auto photos = ok(db->get_photos(f));
  ASSERT_EQ(photos.size(), 2600u);
  EXPECT_EQ(photos.front().mtime, 260);
  // Time 0 belongs to rows 1 to 9, and the highest id among them comes last.
  EXPECT_EQ(photos.back().path, "/lib/9");  // the oldest are listed too, equal times by id
  EXPECT_TRUE(newest_first(photos));
  auto all = ok(db->get_photos(std::nullopt));
  ASSERT_EQ(all.size(), 3300u);
  EXPECT_TRUE(newest_first(all));
  EXPECT_EQ(ok(db->get_photos(g)).size(), 700u);
  EXPECT_TRUE(ok(db->get_photos(12345)).empty());

  // Pages of any size put together are the whole list, in its order.
  for (int64_t size : {1, 7, 500, 3299, 3300, 5000}) {
    std::vector<store::FileRecord> joined;
    // A page shorter than asked for ends the loop. Size 3299 leaves a second page of one record;
    // size 3300 fills its first page exactly, so only an empty page at offset 3300 ends it; size
    // 5000 is done after one.
    for (int64_t at = 0;; at += size) {
      auto page = ok(db->get_photos(std::nullopt, {at, size}));
      ASSERT_LE(page.size(), static_cast<size_t>(size));
      joined.insert(joined.end(), page.begin(), page.end());
      if (static_cast<int64_t>(page.size()) < size) break;
    }
    ASSERT_EQ(ids_of(joined), ids_of(all)) << "page size " << size;
  }
  // An offset without a limit runs to the end: skipping 2590 of 2600 leaves the last ten.
  EXPECT_EQ(ids_of(ok(db->get_photos(f, {2590, std::nullopt}))),
            ids_of(std::vector<store::FileRecord>(photos.end() - 10, photos.end())));
  // A limit of 0 and an offset past the end are valid and give empty lists, whereas a negative
  // value in either place is an error.
  EXPECT_TRUE(ok(db->get_photos(f, {0, 0})).empty());
  EXPECT_TRUE(ok(db->get_photos(f, {9999, 5})).empty());
  EXPECT_FALSE(db->get_photos(f, {-1, std::nullopt}).ok());
  EXPECT_FALSE(db->get_photos(f, {0, -2}).ok());

  auto full = ok(db->get_all_files_full());
  EXPECT_EQ(full.size(), 3300u);
  // This listing goes by id, not by time, unlike the photo pages above.
  EXPECT_TRUE(std::is_sorted(full.begin(), full.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

TEST_F(DbTest, SearchFilesAndDescriptionUseUnescapedLike) {
  int64_t f = folder();
  struct Row {
    const char* name;
    const char* description;
  };
  // Names and descriptions are chosen to tell the two searches apart: "50%" stands literally only
  // in the description of other.png, and "a_b" only in that of axb.jpg.
  const Row files[] = {{"50mm.jpg", ""}, {"axb.jpg", "a_b"}, {"ann.jpg", "Ann at the beach"},
                       {"é.jpg", ""}, {"other.png", "50% off"}};
  for (const auto& r : files) {
    int64_t id = file(f, r.name);
    ok(db->update_description(id, r.description));
  }
  struct Case {
    const char* query;
    std::vector<std::string> files;        // by file name, sorted
    std::vector<std::string> descriptions; // by file name, sorted
  };
  // "50%" finds 50mm.jpg by name because % matches any text, and "a_b" finds axb.jpg because _
  // matches the x. An empty query matches every row, described or not. "/LIB/" hits all files
  // through their path but no description.
  const Case cases[] = {
      {"50%", {"50mm.jpg"}, {"other.png"}},
      {"a_b", {"axb.jpg"}, {"axb.jpg"}},
      {"ANN", {"ann.jpg"}, {"ann.jpg"}},
      {"É", {"é.jpg"}, {}},
      {"", {"50mm.jpg", "ann.jpg", "axb.jpg", "other.png", "é.jpg"},
       {"50mm.jpg", "ann.jpg", "axb.jpg", "other.png", "é.jpg"}},
      {"/LIB/", {"50mm.jpg", "ann.jpg", "axb.jpg", "other.png", "é.jpg"}, {}},
  };
  auto names = [](const std::vector<store::FileRecord>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.filename);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(ok(db->search_files(c.query))), c.files);
    EXPECT_EQ(names(ok(db->search_description(c.query))), c.descriptions);
  }
}

// Letter case is folded over full Unicode on both sides: a name is found
// typed as it is, in either case, in its file name or its folder's name,
// composed or decomposed.
TEST_F(DbTest, SearchFilesFoldsCaseOfEveryScript) {
  int64_t f = folder();
  for (const char* name : {"Émile.jpg", "ÉTÉ.jpg", "Summer.jpg", "東京タワー.jpg", "ΟΔΟΣ.png", "Straße.jpg",
                           "Cafe\u0301.jpg", "Crème.jpg"})
    file(f, name);
  // The name x.jpg holds nothing of the folder's name, so a hit for "ürlaub" can only come from
  // the path.
  const std::string in_folder = "/lib/Ürlaub/x.jpg";
  upsert(*db, f, {utils_key(in_folder), in_folder, "x.jpg", 1, 1});
  struct Case {
    const char* query;
    std::vector<std::string> files;  // sorted
  };
  // "É" finds the three names with an acute e, one of them stored decomposed, but not Crème, whose
  // accent is grave. Two cases need full folding rather than lowercasing: ß folds to ss, so
  // STRASSE finds Straße, and the final ς of οδος must meet the Σ of ΟΔΟΣ.
  const Case cases[] = {
      {"Émile", {"Émile.jpg"}},  {"émile", {"Émile.jpg"}}, {"ÉMILE", {"Émile.jpg"}},
      {"ÉTÉ", {"ÉTÉ.jpg"}},      {"été", {"ÉTÉ.jpg"}},     {"Été", {"ÉTÉ.jpg"}},
      {"É", {"Cafe\u0301.jpg", "ÉTÉ.jpg", "Émile.jpg"}},
      {"café", {"Cafe\u0301.jpg"}}, {"CAFE\u0301", {"Cafe\u0301.jpg"}},
      {"cre\u0300me", {"Crème.jpg"}}, {"crème", {"Crème.jpg"}},
      {"SUMMER", {"Summer.jpg"}}, {"summer", {"Summer.jpg"}},
      {"東京", {"東京タワー.jpg"}}, {"タワー.JPG", {"東京タワー.jpg"}},
      {"οδος", {"ΟΔΟΣ.png"}},    {"ΟΔΟΣ", {"ΟΔΟΣ.png"}},
      {"ürlaub", {"x.jpg"}},      {"ÜRLAUB/", {"x.jpg"}},
      {"é_é", {"ÉTÉ.jpg"}},  // '_' stays a wildcard
      {"STRASSE", {"Straße.jpg"}}, {"straße", {"Straße.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    for (const auto& r : ok(db->search_files(c.query))) got.push_back(r.filename);
    // Sorting goes by bytes, so the expected lists put Cafe first and ÉTÉ before Émile.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.files);
  }
}

// The name search answers every match (its count is the library's); the
// description search still stops at the 500 newest.
TEST_F(DbTest, NameSearchIsWholeDescriptionSearchCappedAt500) {
  int64_t f = folder();
  // A raw insert does not pass through an upsert, so it has to fill the folded columns itself. The
  // names are lower-case ASCII and digits, whose folded form is the same text.
  exec(raw(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO files(folder_id, path, display_path, filename, size, mtime, created_at, "
       "description, filename_folded, path_folded) SELECT " + std::to_string(f) +
           ", '/lib/' || i, '/lib/' || i, 'f' || i, 1, i, 0, 'd', 'f' || i, '/lib/' || i FROM n");
  auto r = ok(db->search_files("f"));
  // The paths contain no "f", so all 600 hits come through the file name.
  ASSERT_EQ(r.size(), 600u);
  EXPECT_EQ(r.front().mtime, 600);
  EXPECT_EQ(r.back().mtime, 1);
  EXPECT_EQ(ok(db->search_description("d")).size(), 500u);
}

TEST_F(DbTest, WritesToMissingRowsAreNoError) {
  // The library is empty, so 42 is neither a file nor a folder. Success from these calls therefore
  // does not tell a caller that a row was changed.
  ok(db->update_description(42, "x"));
  ok(db->update_last_scan_time(42, 1));
  ok(db->delete_file(42));
  ok(db->remove_folder(42));
  ok(db->set_rating(42, 3));
  ok(db->update_embedding(42, {1.0f}));
  ok(db->set_ai_processed(42, 3));
  ok(db->update_exif(42, std::nullopt, std::nullopt));
  ok(db->update_reject_exposure(42, true, true));
  ok(db->update_reject_eyes(42, true));
}

}  // namespace
// A batch gives the ids and rows of one upsert per file, in order.
TEST_F(DbTest, UpsertBatchIsTheSingleUpsertsInOrder) {
  int64_t f = folder();
  int64_t old = file(f, "old.jpg", 1, 1);
  ok(db->update_description(old, "kept"));
  // Covers a new key, a key that already has a row, another new key, and the first key again
  // within the same batch.
  std::vector<store::FileUpsert> batch = {{"/lib/new1.jpg", "/lib/new1.jpg", "new1.jpg", 5, 6},
                                       {"/lib/old.jpg", "/lib/old.jpg", "old.jpg", 2, 2},
                                       {"/lib/new2.jpg", "/lib/new2.jpg", "new2.jpg", 7, 8},
                                       {"/lib/new1.jpg", "/lib/new1.jpg", "new1.jpg", 9, 9}};
  auto r = db->upsert_files(f, batch);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.ids.size(), 4u);
  EXPECT_EQ(r.ids[1], old);
  // The last entry updates the row the first one inserted a moment before, so both positions
  // report one id and the list still has an id per file.
  EXPECT_EQ(r.ids[0], r.ids[3]);
  // The same files upserted one batch each into a twin library get the same ids.
  test::TempDir twin_dir;
  auto twin = ok(store::Db::open(twin_dir.path() / "db.sqlite"));
  int64_t tf = ok(twin->add_folder("/lib"));
  // The twin needs the same history before the batch, old.jpg first, or its ids would be shifted
  // against those of the first library.
  upsert(*twin, tf, {"/lib/old.jpg", "/lib/old.jpg", "old.jpg", 1, 1});
  std::vector<int64_t> single;
  for (const auto& u : batch) single.push_back(upsert(*twin, tf, u));
  EXPECT_EQ(r.ids, single);
  auto rec = *ok(db->get_file_by_id(old));
  EXPECT_EQ(rec.description, "kept");
  EXPECT_EQ(rec.size, 2);
  // For a key repeated in a batch the later entry wins: size 9, not 5.
  EXPECT_EQ(ok(db->get_file_by_id(r.ids[0]))->size, 9);
  EXPECT_TRUE(db->upsert_files(f, {}).ids.empty());
}

// A batch that fills the database: the files before the failing one stay
// written with the ids single upserts give them, the rest are not written.
TEST_F(DbTest, UpsertBatchThatFillsTheDatabaseKeepsTheFilesBeforeTheFailure) {
  int64_t f = folder();
  std::vector<store::FileUpsert> batch;
  // The long paths make the rows big. Each file carries over 4,000 characters in its two paths, so
  // the 400 files need more than 1.6 million, whereas 60 pages of SQLite's default 4,096 bytes
  // hold 245,760.
  for (int i = 0; i < 400; ++i) {
    std::string p = "/lib/" + std::string(2000, 'x') + std::to_string(i) + ".jpg";
    batch.push_back({p, p, "n.jpg", 1, 1});
  }
  const long pages = std::stol(scalar(raw(), "PRAGMA page_count"));
  // The limit is relative to the present size, leaving room for some files but not all. SQLite
  // keeps it per connection, so it has to be set on the store's own handle.
  exec(raw(), "PRAGMA max_page_count=" + std::to_string(pages + 60));
  auto r = db->upsert_files(f, batch);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "database or disk is full");
  // A result can carry an error and ids together; the two bounds make sure the failure fell inside
  // the batch and not before its first file.
  ASSERT_GT(r.ids.size(), 0u);
  ASSERT_LT(r.ids.size(), batch.size());
  // As many rows as ids: the file that failed left none behind, and none after it was tried with
  // success.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files"), std::to_string(r.ids.size()));
  for (size_t i = 0; i < r.ids.size(); ++i)
    EXPECT_EQ(ok(db->get_file_by_id(r.ids[i]))->path, batch[i].display_path) << i;
}

}  // namespace kavo
