/*
 * Opens libraries through store::Db::open from several starting points: no file yet, a library
 * opened before, an older schema written by hand, and paths that cannot hold a database. The older
 * states are written through a plain sqlite3 handle or an earlier Db that is closed before the
 * open under test, so what raw SQL then finds in the file is the work of that open. The later
 * tests keep one library open and check how its calls behave on a failed lock, on very long id
 * lists and under several threads.
 */
#include <fstream>
#include <thread>

#include "db_test_util.h"
#include "base/unicode_text.h"
#include "store/storage_key.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::ok;
using test::rows;
using test::scalar;

// Names come back in table order joined by ';', so a comparison with the result checks the order
// of the columns as well as their presence. The table name is pasted between quotes into the SQL,
// so pass a plain name without a quote in it.
std::string columns(sqlite3* raw, const char* table) {
  return rows(raw, std::string("SELECT name FROM pragma_table_info('") + table + "')");
}

TEST_F(DbTest, NewLibraryHasTheFullSchema) {
  // sqlite_sequence is made by SQLite itself as soon as a table uses AUTOINCREMENT, which is why
  // it stands among the library's own tables.
  EXPECT_EQ(rows(raw(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "color_tags;custom_tags;file_tags;files;folders;settings;sqlite_sequence;tags;"
            "thumb_digests");
  // This order holds for a new library only. In an upgraded one the added columns stand behind the
  // old ones (see MissingColumnsAreAddedWithTheirDefaults), so reads that rely on column positions
  // of SELECT * would differ between the two.
  EXPECT_EQ(columns(raw(), "files"),
            "id;folder_id;path;display_path;filename;size;mtime;created_at;description;embedding;"
            "ai_processed;rating;lens;focal_length;exif_checked;overexposed;underexposed;"
            "eyes_closed;device;inode;fingerprint;vanished_at;filename_folded;path_folded");
  EXPECT_EQ(columns(raw(), "folders"), "id;path;display_path;created_at;last_scan_time;device");
  EXPECT_EQ(columns(raw(), "file_tags"), "file_id;tag_id;confidence;source");
  // The name filter leaves out the sqlite_autoindex_ entries that SQLite creates for UNIQUE
  // constraints.
  EXPECT_EQ(rows(raw(),
                 "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                 "ORDER BY name"),
            "idx_color_tags_color;idx_file_tags_file;idx_file_tags_tag;idx_files_ai;"
            "idx_files_fingerprint;idx_files_folder;idx_files_inode;idx_files_mtime;idx_files_name;"
            "idx_files_unfolded;idx_files_vanished_at;idx_files_vanished_size;idx_tag_name");
  // WAL mode is recorded in the file and outlives the connection. The foreign key switch on the
  // next line belongs to the connection and is off by default in SQLite, so each open has to set
  // it again.
  EXPECT_EQ(scalar(raw(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(raw(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(raw(), "PRAGMA user_version"), "0");
}

TEST_F(DbTest, OpeningTwiceChangesNothing) {
  int64_t f = folder("/Users/Ann");
  file(f, "A.jpg");
  // Gives up the fixture's handle first, so the second open starts from a library that already
  // holds a folder and a file.
  db.reset();
  auto again = store::Db::open(path());
  ASSERT_TRUE(again.ok()) << again.error();
  // The counter covers rows inserted, updated or deleted by this connection since it was opened.
  // Zero means the open found the stored keys and folded names as it wants them and rewrote no
  // row.
  EXPECT_EQ(sqlite3_total_changes64(DbTestPeer::raw(**again)), 0);
}

TEST(DbOpen, CreatesMissingParentDirectories) {
  test::TempDir dir;
  // Two levels are missing here, a and a/b, so creating just the last directory would not be
  // enough.
  auto path = dir.path() / "a" / "b" / "db.sqlite";
  auto db = store::Db::open(path);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(DbOpenErrors, ReportTheFailure) {
  test::TempDir dir;
  // A parent that is a plain file cannot become a directory.
  std::ofstream(dir.path() / "plain") << "x";
  auto r1 = store::Db::open(dir.path() / "plain" / "db.sqlite");
  ASSERT_FALSE(r1.ok());
  EXPECT_FALSE(r1.error().empty());

  // SQLite reads the header only at the first real access, so sqlite3_open alone would accept this
  // file. The content must not be empty, because an empty file counts as a new database.
  std::ofstream(dir.path() / "junk.sqlite") << std::string(4096, 'j');
  auto r2 = store::Db::open(dir.path() / "junk.sqlite");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "file is not a database");

  auto r3 = store::Db::open(dir.path());  // a directory
  ASSERT_FALSE(r3.ok());
}

// An older library: fewer columns, keys with capitals, lens values to clean.
class OldLibrary : public ::testing::Test {
 protected:
  // Writes the old library with the bare API and then opens it through Db, so the upgrade has
  // already run when a test body starts.
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    // The rows are picked for the tests below. Folders 1 and 2 differ only in letter case, folder
    // 4 and file 7 have letters outside ASCII, and files 2 to 6 belong to folder 1 though their
    // keys are written in lower case. Files 1 to 6 carry one lens case each. The second index on
    // files.path repeats the one that UNIQUE already brings.
    exec(raw, R"sql(
      CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL,
                            created_at INTEGER NOT NULL);
      CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,
                          path TEXT UNIQUE NOT NULL, filename TEXT NOT NULL, size INTEGER NOT NULL,
                          mtime INTEGER NOT NULL, created_at INTEGER NOT NULL,
                          description TEXT NOT NULL DEFAULT '', lens TEXT,
                          FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE);
      CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL COLLATE NOCASE);
      CREATE TABLE file_tags (file_id INTEGER NOT NULL, tag_id INTEGER NOT NULL,
                              PRIMARY KEY(file_id, tag_id));
      INSERT INTO folders(id, path, created_at) VALUES
        (1, '/Users/A/Pics', 1), (2, '/users/a/pics', 2), (3, '/Users/B/X', 3), (4, '/Volumes/ÜBER', 4);
      INSERT INTO files(id, folder_id, path, filename, size, mtime, created_at, lens) VALUES
        (1, 1, '/Users/A/Pics/1.jpg', '1.jpg', 1, 1, 1, '"Quoted"'),
        (2, 1, '/users/a/pics/2.jpg', '2.jpg', 1, 1, 1, '24-70mm,  F2.8 '),
        (3, 1, '/users/a/pics/3.jpg', '3.jpg', 1, 1, 1, ' a '),
        (4, 1, '/users/a/pics/4.jpg', '4.jpg', 1, 1, 1, 'x     y'),
        (5, 1, '/users/a/pics/5.jpg', '5.jpg', 1, 1, 1, NULL),
        (6, 1, '/users/a/pics/6.jpg', '6.jpg', 1, 1, 1, 'a,,b     c'),
        (7, 4, '/Volumes/ÜBER/Ä.JPG', 'Ä.JPG', 1, 1, 1, NULL);
      INSERT INTO tags(id, name) VALUES (1, 'cat');
      INSERT INTO file_tags(file_id, tag_id) VALUES (1, 1);
      CREATE INDEX idx_files_folder ON files(folder_id);
      CREATE INDEX idx_files_path ON files(path);
    )sql");
    // Closed before the upgrade, so that no second connection holds the file while Db switches the
    // journal mode and alters tables.
    sqlite3_close(raw);
    auto r = store::Db::open(dir.path() / "db.sqlite");
    ASSERT_TRUE(r.ok()) << r.error();
    db = std::move(*r);
  }
  // The pointer belongs to the current db. A test that replaces db must call this again instead of
  // keeping an earlier result.
  sqlite3* raw() { return DbTestPeer::raw(*db); }
  // Declared before db and therefore destroyed after it: the library is closed before its
  // directory object goes.
  test::TempDir dir;
  std::shared_ptr<store::Db> db;
};

TEST_F(OldLibrary, MissingColumnsAreAddedWithTheirDefaults) {
  // Columns added to an existing table go to its end, so the three old columns come first and the
  // new ones follow in the order in which they were added.
  EXPECT_EQ(columns(raw(), "folders"), "id;path;created_at;last_scan_time;display_path;device");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM folders WHERE device IS NULL"), "4");  // recorded by the next scan
  EXPECT_EQ(columns(raw(), "files"),
            "id;folder_id;path;filename;size;mtime;created_at;description;lens;display_path;"
            "embedding;ai_processed;focal_length;exif_checked;rating;overexposed;underexposed;"
            "eyes_closed;device;inode;fingerprint;vanished_at;filename_folded;path_folded");
  EXPECT_EQ(columns(raw(), "file_tags"), "file_id;tag_id;confidence;source");
  // A NULL would not compare equal to 0, so the full count of 7 shows that the old rows received
  // real zeros in both columns.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files WHERE ai_processed=0 AND exif_checked=0"), "7");
  // The link had no such columns before. It now reads as 1.0 and source 0, the same values that
  // replace_manual_tags writes.
  EXPECT_EQ(rows(raw(), "SELECT confidence, source FROM file_tags"), "1.0|0");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM folders WHERE last_scan_time=0"), "4");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_files_ai'"), "1");
  // The upgraded library answers the usual reads.
  auto tags = ok(db->get_file_tags(1));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], (store::FileTag{"cat", 1.0, 0}));
}

// The rows of an earlier library are found by name once it is opened: the
// upgrade folds their names and display paths (those filled from the keys
// included), and so does every later start for rows an earlier build wrote
// in between, without the folded forms.
TEST_F(OldLibrary, RowsOfAnEarlierLibraryAreFoundByName) {
  // Sorts the ids, so the cases compare which rows are found and not the order in which the search
  // returns them.
  auto found = [&](const std::string& query) {
    std::vector<int64_t> ids;
    for (const auto& r : ok(db->search_files(query))) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files WHERE filename_folded IS NULL OR path_folded IS NULL"), "0");
  // Written past the store, so filename_folded and path_folded of row 8 stay NULL until the
  // library is opened again.
  exec(raw(), "INSERT INTO files(id, folder_id, path, display_path, filename, size, mtime, created_at) "
              "VALUES (8, 3, '/Users/B/X/Œuvre.JPG', '/Users/B/X/Œuvre.JPG', 'Œuvre.JPG', 1, 1, 1)");
  db.reset();
  db = ok(store::Db::open(dir.path() / "db.sqlite"));
  // The queries match inside the folded display path, across the separator too: "über/Ä" is found
  // within /Volumes/ÜBER/Ä.JPG and "x/ŒUVRE" within /Users/B/X/Œuvre.JPG, whatever the case on
  // either side.
  struct Case {
    const char* query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"ä.jpg", {7}},          {"über/Ä", {7}},        {"PICS/3.JPG", {3}},
      {"/USERS/a/pics/", {1, 2, 3, 4, 5, 6}},  // display paths filled from keys of either case
      {"œuvre", {8}},          {"x/ŒUVRE", {8}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.ids) << c.query;
}

TEST_F(OldLibrary, SecondIndexOnPathsDroppedRowsAndLookupsKept) {
  // UNIQUE on files.path keeps an index of its own, so the named one only added work to each write
  // and can go. The index on folder_id has no such twin and stays.
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_files_path'"), "0");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_files_folder'"), "1");
  EXPECT_EQ(scalar(raw(), "SELECT COUNT(*) FROM files"), "7");
  EXPECT_EQ(scalar(raw(), "PRAGMA integrity_check"), "ok");
  // A lookup by key still goes through the index of the UNIQUE constraint.
  EXPECT_NE(rows(raw(), "EXPLAIN QUERY PLAN SELECT id FROM files WHERE path='/Users/A/Pics/1.jpg'")
                .find("sqlite_autoindex_files"),
            std::string::npos);
  // Files 1 to 6 belong to folder 1 by folder_id, file 7 to folder 4. The spelling of the keys
  // plays no part in this count.
  EXPECT_EQ(ok(db->get_file_map(1)).size(), 6u);
}

// Had the rebuilt keys been lower-cased, folders 1 and 2 would both have become /users/a/pics and
// broken the UNIQUE constraint on path.
TEST_F(OldLibrary, DisplayPathsBackFilledAndKeysRebuiltFromThem) {
  // Letter case kept: the keys that differ only in case stay two rows.
  EXPECT_EQ(rows(raw(), "SELECT id, path, display_path FROM folders ORDER BY id"),
            "1|/Users/A/Pics|/Users/A/Pics;2|/users/a/pics|/users/a/pics;"
            "3|/Users/B/X|/Users/B/X;4|/Volumes/ÜBER|/Volumes/ÜBER");
  EXPECT_EQ(scalar(raw(), "SELECT path || '|' || display_path FROM files WHERE id=1"),
            "/Users/A/Pics/1.jpg|/Users/A/Pics/1.jpg");
  EXPECT_EQ(scalar(raw(), "SELECT path FROM files WHERE id=7"),
            store::normalize_storage_path("/Volumes/ÜBER/Ä.JPG"));
}

// Keys lower-cased by earlier builds follow their display paths again.
TEST(EarlierKeys, AreRebuiltFromTheDisplayPaths) {
  test::TempDir dir;
  {
    // The first open only creates the current schema. Leaving the block closes it, so the second
    // open meets the rows inserted below as a stored library.
    auto first = store::Db::open(dir.path() / "db.sqlite");
    ASSERT_TRUE(first.ok());
    // Folder 1 has a display path ending in a slash. Its key must come out without it, /X/Lib/
    // giving /X/Lib, in line with normalize_storage_path. Folder 2 and file 3 already agree with
    // their display paths and must come through unchanged.
    exec(DbTestPeer::raw(**first), R"sql(
      INSERT INTO folders(id, path, display_path, created_at) VALUES
        (1, '/x/lib', '/X/Lib/', 1), (2, '/y', '/y', 1);
      INSERT INTO files(id, folder_id, path, display_path, filename, size, mtime, created_at) VALUES
        (1, 1, '/x/lib/a.jpg', '/X/Lib/A.jpg', 'A.jpg', 1, 1, 1),
        (2, 1, '/x/lib/über/ä.jpg', '/X/Lib/ÜBER/Ä.jpg', 'Ä.jpg', 1, 1, 1),
        (3, 2, '/y/b.jpg', '/y/b.jpg', 'b.jpg', 1, 1, 1);
    )sql");
  }
  auto second = store::Db::open(dir.path() / "db.sqlite");
  ASSERT_TRUE(second.ok());
  sqlite3* r = DbTestPeer::raw(**second);
  EXPECT_EQ(rows(r, "SELECT id, path FROM folders ORDER BY id"), "1|/X/Lib;2|/y");
  EXPECT_EQ(rows(r, "SELECT id, path FROM files ORDER BY id"),
            "1|/X/Lib/A.jpg;2|/X/Lib/ÜBER/Ä.jpg;3|/y/b.jpg");
}

// Libraries from before files.display_path kept only lower-cased keys: the
// upgrade finds each file's letter case on disk, so the next scan meets
// every row under its key and the user's work stays on it.
TEST(EarlierKeys, WithoutDisplayPathsAreMatchedOnDisk) {
  namespace fs = std::filesystem;
  // In the first round the folder row still tells its letter case. In the second the case of the
  // folder has to be found on disk as well, before that of the files below it.
  for (bool folders_shown : {true, false}) {
    SCOPED_TRACE(folders_shown ? "folders keep their display paths" : "folders lack them too");
    test::TempDir dir;
    const fs::path lib = dir.path() / "Lib";
    // Same and SAME, and B.jpg and b.jpg, are separate entries only on a file system that
    // distinguishes letter case, which this test needs.
    for (const char* f : {"Trip/IMG_1.JPG", "ÜBER/Ärger.JPG", "Same/a.jpg", "SAME/a.jpg", "exact/B.jpg", "exact/b.jpg"}) {
      fs::create_directories((lib / f).parent_path());
      std::ofstream(lib / f) << "x";
    }
    // The whole path is lower-cased, the part above Lib and letters such as Ü included, since that
    // is the form of key the upgrade has to match.
    const std::string lower_lib = base::lower_full(lib.string());
    struct Case {
      const char* rest;   // below the folder, as the earlier build stored it
      const char* shown;  // the display path rebuilt below the folder
    } cases[] = {
        {"/trip/img_1.jpg", "/Trip/IMG_1.JPG"},
        {"/über/ärger.jpg", "/ÜBER/Ärger.JPG"},
        {"/exact/b.jpg", "/exact/b.jpg"},  // the exact name wins over its twin in other case
        {"/same/a.jpg", nullptr},          // Same or SAME: not guessed
        {"/gone.jpg", nullptr},            // not on disk: kept for the scan to decide
    };
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((dir.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
      // files has no display_path in either round. It does have a rating, which stands for the
      // user's work that must survive.
      exec(raw, std::string("CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL,") +
                    (folders_shown ? " display_path TEXT," : "") +
                    " created_at INTEGER NOT NULL);"
                    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,"
                    " path TEXT UNIQUE NOT NULL, filename TEXT NOT NULL, size INTEGER NOT NULL,"
                    " mtime INTEGER NOT NULL, created_at INTEGER NOT NULL, description TEXT NOT NULL DEFAULT '',"
                    " rating INTEGER);");
      exec(raw, folders_shown ? "INSERT INTO folders(id, path, display_path, created_at) VALUES(1, '" + lower_lib +
                                    "', '" + lib.string() + "', 1)"
                              : "INSERT INTO folders(id, path, created_at) VALUES(1, '" + lower_lib + "', 1)");
      // Rows get the ids 1 to 5 in the order of the cases. The checks after the upgrade count the
      // same way to find each row again.
      int id = 0;
      // The file name is stored as 'x' in all of these rows, so a correct result can only come
      // from matching the key against the disk.
      for (const auto& c : cases)
        exec(raw, "INSERT INTO files(id, folder_id, path, filename, size, mtime, created_at, rating) VALUES(" +
                      std::to_string(++id) + ", 1, '" + lower_lib + c.rest + "', 'x', 1, 1, 1, 4)");
      sqlite3_close(raw);
    }
    auto db = store::Db::open(dir.path() / "db.sqlite");
    ASSERT_TRUE(db.ok()) << db.error();
    sqlite3* r = DbTestPeer::raw(**db);
    // The expected path is the same in both rounds, whether it came from the stored display path
    // or from the directory names on disk.
    EXPECT_EQ(scalar(r, "SELECT path FROM folders"), lib.string());
    int id = 0;
    for (const auto& c : cases) {
      const std::string where = " FROM files WHERE id=" + std::to_string(++id);
      // An unresolved row keeps its complete old key as display path. For /gone.jpg that is
      // lower_lib + "/gone.jpg", with the folder part still in lower case although the folder's
      // own row has been put right.
      const std::string want = c.shown ? lib.string() + c.shown : lower_lib + c.rest;
      EXPECT_EQ(scalar(r, "SELECT display_path" + where), want) << c.rest;
      EXPECT_EQ(scalar(r, "SELECT path" + where), store::normalize_storage_path(want)) << c.rest;
      // The rating of 4 is still there only if the row was changed in place; one deleted and
      // inserted anew would have lost it.
      EXPECT_EQ(scalar(r, "SELECT rating" + where), "4") << c.rest;
    }
  }
}

TEST_F(OldLibrary, LensValuesAreCleaned) {
  // Outer quotes and outer spaces go. A value without a comma keeps its inner spaces, as the five
  // in row 4. In one with commas each becomes a space and runs of spaces shrink: the five in row 6
  // end as two, which is what replacing pairs by single spaces twice gives (5, 3, 2).
  EXPECT_EQ(rows(raw(), "SELECT id, COALESCE(lens, 'NULL') FROM files ORDER BY id"),
            "1|Quoted;2|24-70mm F2.8;3|a;4|x     y;5|NULL;6|a b  c;7|NULL");
}

TEST(DbOpenWal, ForeignKeysAreOnEvenWhenTheWalSwitchFails) {
  test::TempDir dir;
  auto path = dir.path() / "db.sqlite";
  {
    auto first = store::Db::open(path);
    ASSERT_TRUE(first.ok());
    // The first open left the file in WAL mode. Going back to DELETE makes the next switch to WAL
    // a real change that needs the lock.
    exec(DbTestPeer::raw(**first), "PRAGMA journal_mode=DELETE");
  }
  // Another connection reading: the switch to WAL needs an exclusive lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN alone takes no lock. The SELECT takes the shared one, and the open transaction holds it
  // until the COMMIT at the end.
  exec(other, "BEGIN; SELECT * FROM folders;");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  store::Conn conn(raw);
  // Makes sure the switch really fails in this setup. Without this check the test could pass with
  // the failure never having happened.
  ASSERT_NE(sqlite3_exec(raw, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
  store::set_journal_and_foreign_keys(conn);
  EXPECT_EQ(scalar(raw, "PRAGMA journal_mode"), "delete");
  // The foreign key switch needs no lock on the file, so it can succeed after the journal switch
  // was refused, and a failure of the first must not end the function early.
  EXPECT_EQ(scalar(raw, "PRAGMA foreign_keys"), "1");
  exec(other, "COMMIT");
  sqlite3_close(other);
}

TEST_F(DbTest, PoisonedStoreFailsEveryLaterOperation) {
  int64_t f = folder();
  int64_t id = file(f, "a.jpg");
  // The exception does not leave the call: its text comes back as the error, once. The lock stays
  // marked, and later calls get the fixed text below instead of "boom".
  EXPECT_EQ(DbTestPeer::locked(*db, [] { throw std::runtime_error("boom"); }).error(), "boom");
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(db->get_folders().error(), poisoned);
  EXPECT_EQ(db->get_file_by_id(id).error(), poisoned);
  EXPECT_EQ(db->get_setting("debug").error(), poisoned);
  EXPECT_EQ(db->set_rating(id, 3).error(), poisoned);
  EXPECT_EQ(db->get_files_by_ids({id}).error(), poisoned);
  EXPECT_EQ(db->toggle_color_tag({id}, "red").error(), poisoned);
  EXPECT_EQ(db->set_rating_files({id}, 3).error(), poisoned);
  EXPECT_EQ(db->delete_files({id}).error(), poisoned);
  // Empty lists are answered before the lock.
  EXPECT_FALSE(ok(db->toggle_color_tag({}, "red")));
  EXPECT_EQ(ok(db->clear_all_tags_on_files({})), 0u);
  // One empty list is enough: the id list has an entry here, but without texts there is nothing to
  // write.
  EXPECT_EQ(ok(db->add_manual_tags_batch({id}, {})), 0u);
  EXPECT_TRUE(ok(db->get_files_by_ids({})).empty());
  EXPECT_EQ(ok(db->set_rating_files({}, 3)), 0u);
  EXPECT_EQ(ok(db->delete_files({})), 0u);
}

// Depends on foreign keys being switched on for the connection; with them off SQLite would store
// the link.
TEST_F(DbTest, StoreErrorsCarrySqliteText) {
  // A link for a file that does not exist breaks the foreign key.
  EXPECT_EQ(db->set_file_tags(999, {{"x", 0.5f}}, 1).error(), "FOREIGN KEY constraint failed");
}

TEST_F(DbTest, IdListsAboveTheParameterLimitRunWhole) {
  // Passing -1 reads the limit and leaves it as it is. The 40000 ids below exceed it, so they
  // cannot go into one statement with a parameter for each.
  EXPECT_EQ(sqlite3_limit(raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
  int64_t f = folder();
  const int64_t a = file(f, "a.jpg");
  std::vector<int64_t> over(40000);
  // Fills the list with ids above a, which belong to no file. The one real id then replaces the
  // last entry, beyond position 32766, so a call that cut the list at the limit would miss it and
  // fail the checks.
  for (size_t i = 0; i < over.size(); ++i) over[i] = a + 1 + static_cast<int64_t>(i);  // no file
  over.back() = a;
  auto found = ok(db->get_files_by_ids(over));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, a);
  EXPECT_TRUE(ok(db->toggle_color_tag(over, "red")));
  EXPECT_EQ(ok(db->add_manual_tags_batch(over, {"x"})), 1u);
  EXPECT_EQ(ok(db->set_rating_files(over, 3)), 1u);
  // Two removals: the link to tag x and the colour label red, both set above. The rating is not
  // counted.
  EXPECT_EQ(ok(db->clear_all_tags_on_files(over)), 2u);
  EXPECT_EQ(ok(db->delete_files(over)), 1u);
  EXPECT_FALSE(ok(db->get_file_by_id(a)).has_value());
}

// Four threads share one Db without a lock of their own, mixing writes with reads, so the store
// has to order the calls itself.
TEST_F(DbTest, ConcurrentCallersAreSerialised) {
  int64_t f = folder();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The thread number is part of the name, so no two upserts meet on the same key and each
        // must add a row.
        std::string name = std::to_string(t) + "-" + std::to_string(i) + ".jpg";
        EXPECT_FALSE(db->upsert_files(f, {{"/lib/" + name, "/lib/" + name, name, 1, i}}).error);
        EXPECT_TRUE(db->get_photos(f).ok());
      }
    });
  // All threads must have ended before the count, and before f and db, which they use by
  // reference, go away.
  for (auto& th : threads) th.join();
  // 4 threads times 25 files gives 100; a lost write would show as a smaller count.
  EXPECT_EQ(ok(db->get_folders())[0].photo_count, 100);
}

}  // namespace
}  // namespace kavo
