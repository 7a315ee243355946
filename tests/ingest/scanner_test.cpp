#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/unicode_text.h"
#include "store/db.h"
#include "store/storage_key.h"
#include "ingest/support/fixtures.h"
#include "ingest/scanner.h"
#include "support/removable_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;

namespace {

class Scanner : public ::testing::Test {
 protected:
  TempDir t;
  test::TestState ts = test::make_state(t.path());
  std::shared_ptr<store::Db>& db = ts.state->db;
  fs::path root = t.path() / "Photos";
  std::int64_t fid = 0;

  void SetUp() override {
    fs::create_directories(root);
    fid = *db->add_folder(root.string());
  }
  ingest::ScanSummary scan(const fs::path& p) {
    auto r = ingest::scan_folder(*db, fid, p.string());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : ingest::ScanSummary{};
  }
  ingest::ScanSummary scan() { return scan(root); }
  std::set<std::string> names() {
    std::set<std::string> out;
    auto map = db->get_file_map(fid);
    for (auto& [k, v] : *map) out.insert(fs::path(k).filename().string());
    return out;
  }
  void file(const fs::path& p, const std::string& body = "x") {
    fs::create_directories(p.parent_path());
    test::write_bytes(p, body);
  }
  std::int64_t last_scan() {
    auto folders = db->get_folders();
    for (auto& f : *folders)
      if (f.id == fid) return f.last_scan_time;
    return -1;
  }
};

TEST_F(Scanner, AdmitsImageExtensionsOnly) {
  for (const char* n : {"a.jpg", "b.JPG", "c.Jpeg", "d.png", "e.gif", "f.bmp", "g.tif", "h.tiff", "i.webp",
                        "j.heic", "k.HEIF", "l.raw", ".jpg", "m.jpg.txt", "n.jpg~", "noext", "o.pdf"})
    file(root / n);
  file(root / ".hidden" / "p.jpg");
  file(root / "deep" / "er" / "q.png");
  auto s = scan();
  EXPECT_EQ(s.changed, 14u);
  EXPECT_EQ(s.changed_ids.size(), 14u);
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "b.JPG", "c.Jpeg", "d.png", "e.gif", "f.bmp", "g.tif",
                                            "h.tiff", "i.webp", "j.heic", "k.HEIF", "l.raw", "p.jpg", "q.png"}));
  // A record keeps the display path and file name as found.
  auto rec = db->get_file_by_id(s.changed_ids.front());
  ASSERT_TRUE(rec.ok() && *rec);
  EXPECT_EQ((*rec)->path.rfind(root.string(), 0), 0u);
}

TEST_F(Scanner, RescanWritesOnlyChangesAndDeletesMissing) {
  file(root / "a.jpg");
  file(root / "b.jpg");
  test::touch(root / "a.jpg", 1700000000);
  test::touch(root / "b.jpg", 1700000000);
  ASSERT_EQ(scan().changed, 2u);
  ASSERT_TRUE(db->update_last_scan_time(fid, 5).ok());
  auto again = scan();
  EXPECT_EQ(again.changed, 0u);
  EXPECT_EQ(again.deleted, 0u);
  EXPECT_GT(last_scan(), 5);  // still set
  // Rewritten within the same second with the same size: unchanged.
  file(root / "a.jpg", "y");
  test::touch(root / "a.jpg", 1700000000);
  EXPECT_EQ(scan().changed, 0u);
  test::touch(root / "a.jpg", 1700000005);
  auto touched = scan();
  EXPECT_EQ(touched.changed, 1u);
  fs::remove(root / "b.jpg");
  fs::create_symlink(root / "gone.jpg", root / "broken.jpg");
  file(t.path() / "elsewhere" / "o.jpg");
  fs::create_symlink(t.path() / "elsewhere" / "o.jpg", root / "link.jpg");
  // A link to a photo of the library is that photo, listed once.
  fs::create_symlink(root / "a.jpg", root / "same.jpg");
  auto s = scan();
  EXPECT_EQ(s.deleted, 1u);
  EXPECT_EQ(s.changed, 1u);  // the link to a file counts
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "link.jpg"}));
}

// Photos dated before 1970 (film scans dated from their EXIF) are listed with
// their negative time, in time order among the others.
TEST_F(Scanner, FilesBefore1970AreListedWithTheirTime) {
  const struct {
    const char* name;
    std::int64_t mtime;
  } files[] = {{"moon.jpg", -14182940}, {"epoch.jpg", 0}, {"now.jpg", 1700000000}, {"older.jpg", -900000000}};
  for (const auto& f : files) {
    file(root / f.name);
    test::touch(root / f.name, f.mtime);
  }
  EXPECT_EQ(scan().changed, 4u);
  auto photos = db->get_photos(fid);
  ASSERT_TRUE(photos.ok()) << photos.error();
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& r : *photos) got.emplace_back(r.filename, r.mtime);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"now.jpg", 1700000000}, {"epoch.jpg", 0}, {"moon.jpg", -14182940}, {"older.jpg", -900000000}}));
  EXPECT_EQ(scan().changed, 0u);  // and found unchanged the next time
}

// Every key the walk makes is the storage key of the display path it
// stores, however the folder path is spelt and whatever the names hold, so
// the next scan finds every row again.
TEST_F(Scanner, KeysAreTheStorageKeysOfTheDisplayPaths) {
  file(root / "a\\b.jpg");
  file(root / "Été" / "Ä.JPG");
  file(root / "sub" / "deeper" / "c.png");
  const struct {
    const char* name;
    std::string path;
  } spellings[] = {
      {"plain", root.string()},
      {"trailing slashes", root.string() + "//"},
      {"inner double slash", (t.path().string() + "//Photos")},
  };
  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.name);
    TempDir lib_dir;
    auto lib = *store::Db::open(lib_dir.path() / "db.sqlite");
    const std::int64_t folder = *lib->add_folder(sp.path);
    auto first = ingest::scan_folder(*lib, folder, sp.path);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->changed, 3u);
    auto rows = lib->get_all_files_full();
    ASSERT_TRUE(rows.ok());
    auto map = *lib->get_file_map(folder);
    for (const auto& r : *rows) EXPECT_EQ(map.count(store::normalize_storage_path(r.path)), 1u) << r.path;
    auto again = ingest::scan_folder(*lib, folder, sp.path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->changed, 0u);
    EXPECT_EQ(again->deleted, 0u);
  }
}

// A folder renamed so that a photo's path is past PATH_MAX: the photo
// cannot be opened at its new path, so its row is kept away (hidden with
// its marks, as a vanished photo) and the log says why; renamed back, the
// photo has its row and marks again.
TEST_F(Scanner, PathPastPathMaxKeepsItsRow) {
  // Directories of 200 bytes down to a photo a little short of PATH_MAX;
  // the first renamed to 255 bytes puts the deepest directory past it.
  const std::size_t deepest = PATH_MAX - 46;
  fs::path dir = root / std::string(200, 'a');
  const fs::path first = dir;
  while (dir.string().size() + 1 + 200 < deepest) dir /= std::string(200, 'b');
  dir /= std::string(deepest - dir.string().size() - 1, 'c');
  ASSERT_EQ(dir.string().size(), deepest);
  file(dir / "deep.jpg");
  scan();
  auto rows = *db->get_file_map(fid);
  ASSERT_EQ(rows.size(), 1u);
  const std::int64_t id = rows.begin()->second.id;
  ASSERT_TRUE(db->set_rating(id, 4).ok());

  const fs::path longer = root / std::string(255, 'a');
  fs::rename(first, longer);
  scan();
  EXPECT_FALSE(test::log_lines_with("path too long, its photos kept as unavailable: " + longer.string()).empty());
  EXPECT_TRUE(db->get_file_map(fid)->empty());
  auto kept = db->get_file_by_id(id);
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->rating, 4);

  fs::rename(longer, first);
  scan();
  rows = *db->get_file_map(fid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.id, id);
  EXPECT_EQ((*db->get_file_by_id(id))->rating, 4);
}

TEST_F(Scanner, MissingFolderTouchesNothing) {
  file(root / "a.jpg");
  scan();
  ASSERT_TRUE(db->update_last_scan_time(fid, 5).ok());
  auto s = ingest::scan_folder(*db, fid, (t.path() / "nope").string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->changed + s->deleted, 0u);
  EXPECT_EQ(last_scan(), 5);
  EXPECT_EQ(names().size(), 1u);
  EXPECT_FALSE(test::log_lines_with("folder not exists: " + (t.path() / "nope").string()).empty());
}

TEST_F(Scanner, RegularFileAsFolderPath) {
  file(root / "solo.jpg");
  auto s = scan(root / "solo.jpg");
  EXPECT_EQ(s.changed, 1u);
}

// A linked directory elsewhere is entered (a sub-folder moved to another
// disk and linked back); one leading into the library, or back up the
// tree, is not.
TEST_F(Scanner, LinkedDirectoriesAreEnteredOnce) {
  fs::path other = t.path() / "other";
  file(other / "x.jpg");
  fs::create_directory_symlink(other, root / "linked");
  file(root / "sub" / "y.jpg");
  fs::create_directory_symlink(root / "sub", root / "again");
  fs::create_directory_symlink(root, root / "sub" / "up");
  EXPECT_EQ(scan().changed, 2u);
  EXPECT_EQ(names(), (std::set<std::string>{"x.jpg", "y.jpg"}));
  EXPECT_EQ(scan().changed, 0u);
  // A root that is itself a link is entered.
  fs::path link_root = t.path() / "rootlink";
  file(t.path() / "third" / "z.jpg");
  fs::create_directory_symlink(t.path() / "third", link_root);
  fid = *db->add_folder(link_root.string());
  EXPECT_EQ(scan(link_root).changed, 1u);
}

// Names need not be UTF-8: files and whole directories under such names are
// scanned, each under the exact bytes of its path, and a rescan finds them
// unchanged.
TEST_F(Scanner, NamesThatAreNotUtf8AreScannedUnderTheirBytes) {
  file(root / "ok.jpg");
  file(root / std::string("bad\xFF.jpg"));
  file(root / std::string("dir\xFE") / "inner.jpg");
  EXPECT_EQ(scan().changed, 3u);
  EXPECT_EQ(names(), (std::set<std::string>{"ok.jpg", "bad\xFF.jpg", "inner.jpg"}));
  auto keys = db->get_folder_paths(fid);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()),
            (std::set<std::string>{(root / "ok.jpg").string(), (root / "bad\xFF.jpg").string(),
                                   (root / "dir\xFE" / "inner.jpg").string()}));
  auto again = scan();
  EXPECT_EQ(again.changed, 0u);
  EXPECT_EQ(again.deleted, 0u);
}

// Runs `fn` as an unprivileged user where the test runs as root, so that
// permissions apply. Returns fn's result.
bool as_unprivileged(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void open_up(const fs::path& p) {
  fs::permissions(p, fs::perms::all, fs::perm_options::replace);
}

TEST_F(Scanner, UnreadableRootOrSubdirectoryKeepsItsRows) {
  file(root / "a.jpg");
  file(root / "sub" / "b.jpg");
  file(root / "sub" / "c.jpg");
  ASSERT_EQ(scan().changed, 3u);
  fs::path dbfile = t.path() / "db.sqlite";
  for (const auto& p : {t.path(), dbfile, fs::path(dbfile.string() + "-wal"), fs::path(dbfile.string() + "-shm")})
    if (fs::exists(p)) open_up(p);
  open_up(root);
  std::string rootp = root.string();
  std::int64_t folder = fid;
  auto scan_as_other = [dbfile, rootp, folder] {
    auto other = store::Db::open(dbfile);
    if (!other.ok()) return false;
    auto r = ingest::scan_folder(**other, folder, rootp);
    return r.ok() && r->deleted == 0 && r->changed == 0;
  };
  // The subdirectory cannot be listed: its rows stay, the rest is scanned.
  fs::permissions(root / "sub", fs::perms::none, fs::perm_options::replace);
  EXPECT_TRUE(as_unprivileged(scan_as_other));
  EXPECT_EQ(names().size(), 3u);
  // The root cannot be listed: nothing is touched.
  open_up(root / "sub");
  fs::permissions(root, fs::perms::owner_exec | fs::perms::others_exec, fs::perm_options::replace);
  EXPECT_TRUE(as_unprivileged(scan_as_other));
  open_up(root);
  EXPECT_EQ(names().size(), 3u);
  // And a readable tree still deletes what is gone.
  fs::remove(root / "sub" / "c.jpg");
  EXPECT_EQ(scan().deleted, 1u);
}

// Linux tells Photos from photos: two such folders, and two such files in one
// folder, are two rows each, through adds and rescans.
TEST(ScannerLetterCase, TwinsStayTwo) {
  TempDir t;
  auto ts = test::make_state(t.path());
  auto& db = ts.state->db;
  const fs::path upper = t.path() / "case" / "Photos", lower = t.path() / "case" / "photos";
  fs::create_directories(upper);
  fs::create_directories(lower);
  test::write_bytes(upper / "a.jpg", "upper");
  test::write_bytes(lower / "a.jpg", "lower");
  test::write_bytes(lower / "IMG_1.JPG", "1");
  test::write_bytes(lower / "img_1.jpg", "22");
  const auto up_id = *db->add_folder(upper.string());
  const auto low_id = *db->add_folder(lower.string());
  ASSERT_NE(up_id, low_id);
  EXPECT_EQ(*db->add_folder(upper.string() + "/"), up_id);
  EXPECT_EQ(*db->add_folder(lower.string()), low_id);
  auto first_up = ingest::scan_folder(*db, up_id, upper.string());
  auto first_low = ingest::scan_folder(*db, low_id, lower.string());
  ASSERT_TRUE(first_up.ok() && first_low.ok());
  EXPECT_EQ(first_up->changed, 1u);
  EXPECT_EQ(first_low->changed, 3u);
  std::set<std::int64_t> ids(first_low->changed_ids.begin(), first_low->changed_ids.end());
  ids.insert(first_up->changed_ids.begin(), first_up->changed_ids.end());
  EXPECT_EQ(ids.size(), 4u);
  // Rescans in both orders change and delete nothing.
  for (int round = 0; round < 2; ++round) {
    for (auto [id, dir] : {std::pair{up_id, upper}, std::pair{low_id, lower}}) {
      auto again = ingest::scan_folder(*db, id, dir.string());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->changed, 0u) << dir;
      EXPECT_EQ(again->deleted, 0u) << dir;
    }
  }
  std::set<std::string> low_paths, up_paths;
  const auto low_rows = *db->get_photos(low_id), up_rows = *db->get_photos(up_id);
  for (const auto& f : low_rows) low_paths.insert(f.path);
  for (const auto& f : up_rows) up_paths.insert(f.path);
  EXPECT_EQ(up_paths, (std::set<std::string>{(upper / "a.jpg").string()}));
  EXPECT_EQ(low_paths, (std::set<std::string>{(lower / "a.jpg").string(), (lower / "IMG_1.JPG").string(),
                                              (lower / "img_1.jpg").string()}));
  // One twin removed from disk takes only its own row.
  fs::remove(lower / "IMG_1.JPG");
  auto after = ingest::scan_folder(*db, low_id, lower.string());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->deleted, 1u);
  EXPECT_EQ(db->get_photos(low_id)->size(), 2u);
  EXPECT_EQ(db->get_photos(up_id)->size(), 1u);
}

// A library written by earlier builds, whose keys were lower-cased, keeps
// every row and everything tied to it: its keys are rebuilt from the display
// paths when it opens, and the next scan finds every file unchanged.
TEST(ScannerLetterCase, EarlierLibraryKeepsItsRowsAcrossTheKeyChange) {
  TempDir t;
  const fs::path root = t.path() / "Lib";
  fs::create_directories(root / "Sub");
  test::write_bytes(root / "Sub" / "IMG_1.JPG", "1");
  test::write_bytes(root / "b.jpg", "22");
  test::write_bytes(root / "Ä.jpg", "333");
  std::int64_t fid = 0;
  std::vector<std::int64_t> ids;
  {
    auto ts = test::make_state(t.path());
    auto db = ts.state->db;
    fid = *db->add_folder(root.string());
    auto r = ingest::scan_folder(*db, fid, root.string());
    ASSERT_TRUE(r.ok());
    ids = r->changed_ids;
    ASSERT_EQ(ids.size(), 3u);
    for (auto id : ids) {
      ASSERT_TRUE(db->replace_manual_tags(id, {"sea", "Trip"}).ok());
      ASSERT_TRUE(db->toggle_color_tag({id}, "red").ok());
      ASSERT_TRUE(db->set_rating(id, 4).ok());
      ASSERT_TRUE(db->update_embedding(id, {0.5f, float(id)}).ok());
      ASSERT_TRUE(db->set_ai_processed(id, 3).ok());
      ASSERT_TRUE(db->update_description(id, "desc " + std::to_string(id)).ok());
    }
    ts.state->db.reset();
  }
  // The keys as earlier builds stored them: the full lower case of today's.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((t.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    for (const char* table : {"folders", "files"}) {
      std::vector<std::pair<std::int64_t, std::string>> keys;
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("SELECT id, path FROM ") + table).c_str(), -1, &st, nullptr),
                SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW)
        keys.emplace_back(sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      sqlite3_finalize(st);
      for (const auto& [id, key] : keys) {
        ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("UPDATE ") + table + " SET path=?1 WHERE id=?2").c_str(), -1,
                                     &st, nullptr),
                  SQLITE_OK);
        const std::string old = base::lower_full(key);
        sqlite3_bind_text(st, 1, old.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, id);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(raw);
  }
  auto ts = test::make_state(t.path());
  auto& db = ts.state->db;
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->get_folder_keys(), (std::vector<store::IdPath>{{fid, root.string()}}));
  auto again = ingest::scan_folder(*db, fid, root.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->changed, 0u);
  EXPECT_EQ(again->deleted, 0u);
  for (auto id : ids) {
    auto rec = *db->get_file_by_id(id);
    ASSERT_TRUE(rec) << id;
    std::set<std::string> tags(rec->tags.begin(), rec->tags.end());
    EXPECT_EQ(tags, (std::set<std::string>{"sea", "Trip"}));
    EXPECT_EQ(rec->colors, std::vector<std::string>{"red"});
    EXPECT_EQ(rec->rating, 4);
    EXPECT_EQ(rec->ai_processed, 3);
    EXPECT_EQ(rec->description, "desc " + std::to_string(id));
    EXPECT_EQ(*db->get_embedding(id), (std::vector<float>{0.5f, float(id)}));
  }
  auto keys = *db->get_folder_paths(fid);
  std::set<std::string> key_set(keys.begin(), keys.end());
  EXPECT_EQ(key_set, (std::set<std::string>{(root / "Sub" / "IMG_1.JPG").string(), (root / "b.jpg").string(),
                                            (root / "Ä.jpg").string()}));
}

// More new files than one store batch holds, with changed, removed and
// unreadable ones on the rescan: the summaries, ids and rows are those of
// one upsert per file in walk order.
TEST_F(Scanner, BatchedScansKeepWalkOrderIdsAndSummaries) {
  for (int i = 0; i < 1234; ++i) file(root / ("d" + std::to_string(i % 3)) / (std::to_string(i) + ".jpg"), "x");
  file(root / "locked" / "kept.jpg");
  auto first = scan();
  ASSERT_EQ(first.changed, 1235u);
  ASSERT_EQ(first.changed_ids.size(), 1235u);
  EXPECT_EQ(first.deleted, 0u);
  // New rows get rising ids in walk order, one per file.
  EXPECT_TRUE(std::is_sorted(first.changed_ids.begin(), first.changed_ids.end()));
  EXPECT_EQ(std::set<std::int64_t>(first.changed_ids.begin(), first.changed_ids.end()).size(), 1235u);
  auto records = db->get_files_by_ids(first.changed_ids);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1235u);
  for (const auto& r : *records) EXPECT_EQ(r.path.rfind(root.string() + "/", 0), 0u) << r.path;

  // Rescan: 600 touched, 10 removed, one directory unreadable.
  for (int i = 0; i < 600; ++i) test::touch(root / ("d" + std::to_string(i % 3)) / (std::to_string(i) + ".jpg"), 1600000000);
  for (int i = 1000; i < 1010; ++i) fs::remove(root / ("d" + std::to_string(i % 3)) / (std::to_string(i) + ".jpg"));
  ::chmod((root / "locked").c_str(), 0);
  auto again = scan();
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(again.changed, 600u);
  EXPECT_EQ(again.deleted, 10u);
  ASSERT_EQ(again.changed_ids.size(), 600u);
  std::set<std::int64_t> old_ids(first.changed_ids.begin(), first.changed_ids.end());
  for (auto id : again.changed_ids) EXPECT_TRUE(old_ids.count(id)) << id;  // updates keep their ids
  auto touched = db->get_files_by_ids(again.changed_ids);
  ASSERT_TRUE(touched.ok());
  for (const auto& r : *touched) EXPECT_EQ(r.mtime, 1600000000) << r.path;
  EXPECT_EQ(db->get_file_map(fid)->size(), 1225u);  // the unreadable directory keeps its row
}

// Scans of one folder come from four threads (the add-folder worker, the
// scan command, the start-up rescan, the watcher). Run at once, they still
// add and remove each file exactly once between them: one scan's changes are
// the next one's stored rows, so no file is reported, queued or written twice.
TEST_F(Scanner, ConcurrentScansOfOneFolderCountEachChangeOnce) {
  for (int i = 0; i < 1500; ++i) file(root / ("d" + std::to_string(i % 4)) / (std::to_string(i) + ".jpg"));
  struct Totals {
    std::uint64_t changed = 0, deleted = 0;
    std::vector<std::int64_t> ids;
  };
  auto scan_at_once = [&] {
    constexpr int kScans = 4;
    std::vector<ingest::ScanSummary> got(kScans);
    std::atomic<int> waiting{kScans};
    std::vector<std::thread> threads;
    for (int k = 0; k < kScans; ++k)
      threads.emplace_back([&, k] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        got[k] = scan();
      });
    for (auto& th : threads) th.join();
    Totals t;
    for (const auto& g : got) {
      t.changed += g.changed;
      t.deleted += g.deleted;
      t.ids.insert(t.ids.end(), g.changed_ids.begin(), g.changed_ids.end());
    }
    std::sort(t.ids.begin(), t.ids.end());
    return t;
  };
  const Totals first = scan_at_once();
  EXPECT_EQ(first.changed, 1500u);
  EXPECT_EQ(first.ids.size(), 1500u);
  EXPECT_EQ(std::adjacent_find(first.ids.begin(), first.ids.end()), first.ids.end()) << "an id reported twice";
  EXPECT_EQ(db->get_file_map(fid)->size(), 1500u);

  for (int i = 0; i < 20; ++i) fs::remove(root / ("d" + std::to_string(i % 4)) / (std::to_string(i) + ".jpg"));
  // Of another size than the files gone: new photos, not those moved.
  for (int i = 0; i < 30; ++i) file(root / "new" / (std::to_string(i) + ".jpg"), "new");
  const Totals again = scan_at_once();
  EXPECT_EQ(again.changed, 30u);
  EXPECT_EQ(again.deleted, 20u);
  EXPECT_EQ(again.ids.size(), 30u);
  EXPECT_EQ(db->get_file_map(fid)->size(), 1510u);
}

// A statement that fails inside a batch: the files before it stay written,
// it and the files after it are not, and the scan ends with its error as a
// single upsert's failure ends it.
TEST_F(Scanner, FailingStatementInsideABatchAffectsOnlyItsFile) {
  for (int i = 0; i < 700; ++i) file(root / (std::to_string(i) + ".jpg"), "x");
  file(root / "bad.jpg");
  // The walk meets a flat folder's entries in the order the directory lists them.
  std::vector<std::string> order;
  DIR* d = ::opendir(root.c_str());
  ASSERT_TRUE(d);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') order.emplace_back(e->d_name);
  ::closedir(d);
  const auto bad_at = std::size_t(std::find(order.begin(), order.end(), "bad.jpg") - order.begin());
  ASSERT_LT(bad_at, order.size());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((t.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER no_bad BEFORE INSERT ON files WHEN NEW.filename = 'bad.jpg' "
                           "BEGIN SELECT RAISE(ABORT, 'bad file refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(db->update_last_scan_time(fid, 5).ok());
  auto r = ingest::scan_folder(*db, fid, root.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad file refused");
  std::set<std::string> want(order.begin(), order.begin() + long(bad_at));
  EXPECT_EQ(names(), want);
  EXPECT_EQ(last_scan(), 5);
}

// A first scan killed half-way leaves a library that opens, passes SQLite's
// integrity check, and that the next scan completes.
TEST(ScannerCrash, KillDuringAFirstScanOf20000Files) {
  TempDir t;
  const fs::path root = t.path() / "big";
  fs::create_directories(root);
  for (int i = 0; i < 20000; ++i) test::write_bytes(root / ("p" + std::to_string(i) + ".jpg"), "x");
  const fs::path dbfile = t.path() / "db.sqlite";
  std::int64_t fid = 0;
  {
    auto db = store::Db::open(dbfile);
    ASSERT_TRUE(db.ok());
    fid = *(*db)->add_folder(root.string());
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = store::Db::open(dbfile);
    if (db.ok()) (void)ingest::scan_folder(**db, fid, root.string());
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // Kill it once some batches are in, before the last one.
  sqlite3* peek = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbfile.c_str(), &peek, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(peek, 5000);
  std::int64_t seen = 0;
  for (int i = 0; i < 200000 && seen < 2000; ++i) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(peek, "SELECT COUNT(*) FROM files", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      seen = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (seen < 2000) ::usleep(200);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  sqlite3_close(peek);
  ASSERT_GE(seen, 2000);

  auto db = store::Db::open(dbfile);
  ASSERT_TRUE(db.ok()) << db.error();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dbfile.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  const auto before = (*db)->get_file_map(fid)->size();
  auto r = ingest::scan_folder(**db, fid, root.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->changed, 20000u - before);
  EXPECT_EQ((*db)->get_file_map(fid)->size(), 20000u);
  auto again = ingest::scan_folder(**db, fid, root.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->changed, 0u);
}

}  // namespace

namespace disk_away {

// Everything of a file the user or the AI made, beside the row itself.
struct Snapshot {
  std::vector<store::FileRecord> records;
  std::vector<std::optional<std::vector<float>>> embeddings;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(store::Db& db, const std::vector<std::int64_t>& ids) {
  Snapshot s;
  for (auto id : ids) {
    auto rec = db.get_file_by_id(id);
    s.records.push_back(rec.ok() && *rec ? **rec : store::FileRecord{});
    auto emb = db.get_embedding(id);
    s.embeddings.push_back(emb.ok() ? *emb : std::nullopt);
  }
  return s;
}

}  // namespace disk_away

// A folder whose disk is away keeps every row and all the user's work on
// them, and is scanned as usual once the disk is back: only files missing
// while the folder is there are removed.
TEST(ScannerDiskAway, RowsAndTheUsersWorkOutliveTheAbsence) {
  struct Case {
    const char* name;
    bool forget_device;  // a library of an earlier build: no device recorded
    bool rename;         // the root renamed away instead of its disk unplugged
  };
  for (const Case& c : {Case{"unplugged", false, false}, Case{"unplugged, no device recorded", true, false},
                        Case{"renamed away", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    test::TestState ts = test::make_state(t.path());
    store::Db& db = *ts.state->db;
    fs::path root = t.path() / "Card";
    std::optional<test::RemovableDisk> disk;  // a mount point cannot be renamed
    if (!c.rename) {
      disk.emplace(t.path() / "disk", root);
      if (!disk->ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk->error();
    }
    for (const char* n : {"a.jpg", "b.jpg", "sub/c.jpg"}) {
      fs::create_directories((root / n).parent_path());
      test::write_bytes(root / n, n);
    }
    std::int64_t fid = *db.add_folder(root.string());
    auto first = ingest::scan_folder(db, fid, root.string());
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->changed_ids.size(), 3u);
    const auto ids = first->changed_ids;
    ASSERT_TRUE(db.set_rating(ids[0], 4).ok());
    ASSERT_TRUE(db.toggle_color_tag({ids[1]}, "red").ok());
    ASSERT_TRUE(db.set_file_tags(ids[2], {{"harbour", 1.0f}}, 0).ok());
    ASSERT_TRUE(db.update_description(ids[0], "at dusk").ok());
    ASSERT_TRUE(db.update_embedding(ids[1], {1.0f, 0.0f, 0.5f}).ok());
    const disk_away::Snapshot before = disk_away::snapshot(db, ids);
    if (c.forget_device) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((t.path() / "db.sqlite").c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, "UPDATE folders SET device = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }

    fs::path away = t.path() / "Card.away";
    if (c.rename) fs::rename(root, away);
    else ASSERT_TRUE(disk->unplug());
    for (int round = 0; round < 2; ++round) {  // twice: a second start with the disk still away
      auto s = ingest::scan_folder(db, fid, root.string());
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_TRUE(s->unavailable);
      EXPECT_EQ(s->deleted, 0u);
      EXPECT_EQ(disk_away::snapshot(db, ids), before);
    }

    // Back, with a photo added elsewhere meanwhile.
    fs::path contents = c.rename ? away : disk->contents();
    test::write_bytes(contents / "new.jpg", "new");
    if (c.rename) fs::rename(away, root);
    else ASSERT_TRUE(disk->plug());
    auto back = ingest::scan_folder(db, fid, root.string());
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->unavailable);
    EXPECT_EQ(back->changed, 1u);
    EXPECT_EQ(back->deleted, 0u);
    EXPECT_EQ(disk_away::snapshot(db, ids), before);

    fs::remove(root / "b.jpg");
    auto gone = ingest::scan_folder(db, fid, root.string());
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->deleted, 1u);
    auto left = db.get_file_map(fid);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->size(), 3u);
  }
}

// A folder its owner emptied is emptied in the library too.
TEST_F(Scanner, EmptiedFolderOnItsOwnDiskLosesItsRows) {
  file(root / "a.jpg");
  file(root / "b.jpg");
  ASSERT_EQ(scan().changed, 2u);
  fs::remove(root / "a.jpg");
  fs::remove(root / "b.jpg");
  auto s = scan();
  EXPECT_FALSE(s.unavailable);
  EXPECT_EQ(s.deleted, 2u);
}
