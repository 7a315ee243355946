#include "app/migration.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in a directory tree, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

void run_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A library as an earlier build left it in `dir`: `marks` rows of
// `row_bytes` each in a table of their own, in small pages. With `in_log`
// their commit is still in the write-ahead log beside it, with its index
// (the build was running, or crashed), and the library file itself holds
// little more than its header.
void make_library(const fs::path& dir, int marks, int row_bytes = 16, bool in_log = false) {
  const fs::path scratch = dir.parent_path() / (dir.filename().string() + ".making");
  fs::create_directories(scratch);
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((scratch / "db.sqlite").c_str(), &db), SQLITE_OK);
  run_sql(db, "PRAGMA page_size=512; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
              "CREATE TABLE marks(v BLOB)");
  const std::string insert = "INSERT INTO marks(v) VALUES (randomblob(" + std::to_string(row_bytes) + "))";
  for (int i = 0; i < marks; ++i) run_sql(db, insert.c_str());
  if (in_log) {
    for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"})
      fs::copy_file(scratch / name, dir / name, fs::copy_options::overwrite_existing);
    sqlite3_close(db);
  } else {
    sqlite3_close(db);
    fs::copy_file(scratch / "db.sqlite", dir / "db.sqlite", fs::copy_options::overwrite_existing);
  }
  fs::remove_all(scratch);
}

// The rows of the library at `path` (with its log), or -1 when it cannot be
// read.
int marks_in(const fs::path& path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM marks", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

class Migration : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp.path() / "app.kavo.photos";
  fs::path old = tmp.path() / app::kEarlierAppIdentifier;
};

TEST_F(Migration, CopiesLibraryFilesAndCacheOnce) {
  make_library(old, 3, 16, true);
  write_file(old / "cache" / "thumbnails" / "a.jpg", "A");
  ASSERT_TRUE(app::migrate_old_data(data).ok());
  // The check opened the copy, which folded its log into it.
  EXPECT_EQ(marks_in(data / "db.sqlite"), 3);
  EXPECT_EQ(read_file(data / "cache" / "thumbnails" / "a.jpg"), "A");
  EXPECT_EQ(tree(data), (std::vector<std::string>{"cache", "cache/thumbnails", "cache/thumbnails/a.jpg",
                                                  "db.sqlite"}));
  // The earlier directory is untouched, and a second run changes nothing.
  EXPECT_EQ(tree(old), (std::vector<std::string>{"cache", "cache/thumbnails", "cache/thumbnails/a.jpg",
                                                 "db.sqlite", "db.sqlite-shm", "db.sqlite-wal"}));
  make_library(old, 7);
  (void)app::migrate_old_data(data);
  EXPECT_EQ(marks_in(data / "db.sqlite"), 3);
}

TEST_F(Migration, NothingHappensWithoutAnEarlierLibraryOrWithAPresentOne) {
  write_file(old / "cache" / "x", "X");  // cache alone is not enough
  (void)app::migrate_old_data(data);
  EXPECT_FALSE(fs::exists(data));

  write_file(old / "db.sqlite", "OLD");
  write_file(data / "db.sqlite", "CURRENT");
  (void)app::migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "CURRENT");
  EXPECT_FALSE(fs::exists(data / "cache"));
}

TEST_F(Migration, TrailingSeparatorStillFindsTheSibling) {
  make_library(old, 2);
  (void)app::migrate_old_data(data.string() + "/");
  EXPECT_EQ(marks_in(data / "db.sqlite"), 2);
}

TEST_F(Migration, EarlierDirectoryEqualToTheDataDirectoryIsLeftAlone) {
  write_file(old / "db.sqlite", "DB");
  (void)app::migrate_old_data(old);
  EXPECT_EQ(tree(old), std::vector<std::string>{"db.sqlite"});
}

TEST_F(Migration, LinkToADirectoryInTheCacheStopsTheCacheCopyOnly) {
  make_library(old, 2);
  write_file(tmp.path() / "elsewhere" / "f", "F");
  fs::create_directories(old / "cache");
  fs::create_directory_symlink(tmp.path() / "elsewhere", old / "cache" / "link");
  (void)app::migrate_old_data(data);
  EXPECT_EQ(marks_in(data / "db.sqlite"), 2);
  EXPECT_TRUE(fs::is_directory(data / "cache"));
  EXPECT_FALSE(fs::exists(data / "cache" / "link"));
  // No temporary file is left behind by the failed entry.
  EXPECT_EQ(tree(data / "cache"), std::vector<std::string>{});
}

TEST_F(Migration, LinkToAFileIsCopiedAsItsContents) {
  make_library(old, 2);
  write_file(tmp.path() / "target.jpg", "T");
  fs::create_directories(old / "cache");
  fs::create_symlink(tmp.path() / "target.jpg", old / "cache" / "t.jpg");
  (void)app::migrate_old_data(data);
  EXPECT_FALSE(fs::is_symlink(data / "cache" / "t.jpg"));
  EXPECT_EQ(read_file(data / "cache" / "t.jpg"), "T");
}

// Runs `fn` in a child process whose files may not grow beyond `limit`
// bytes: writes past it fail as on a full disk.
void with_file_size_limit(rlim_t limit, const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    base::set_log_max_level(base::LogLevel::Off);  // no lock another thread may hold at fork
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Sizes for the tests on a full disk: files may not grow past kLimit (which
// leaves room for SQLite's 32 KiB index of the log when the copy is
// checked); a big file or log is past it.
constexpr rlim_t kLimit = 48 * 1024;
constexpr int kBigRows = 120;  // of 1 KiB: a library or log of about 128 KiB

// A copy that breaks half-way (disk full) must not leave a truncated
// db.sqlite: every later start would fail on it and never migrate again.
TEST_F(Migration, CopyBrokenHalfWayLeavesNoPartialLibraryAndIsRetried) {
  make_library(old, kBigRows, 1024);
  with_file_size_limit(kLimit, [&] { (void)app::migrate_old_data(data); });
  EXPECT_EQ(tree(data), std::vector<std::string>{});
  ASSERT_TRUE(app::migrate_old_data(data).ok());
  EXPECT_EQ(marks_in(data / "db.sqlite"), kBigRows);
}

// The library goes into place only with its log when the earlier directory
// holds one: placed alone, it would end every later migration and the
// commits in its log would be lost for good.
TEST_F(Migration, SideFileThatFailsToCopyLeavesNothingAndIsRetried) {
  struct Case {
    const char* name;
    bool directory;         // the log is a directory instead of a file
    rlim_t size_limit;      // 0: none; else writes past it fail, as on a full disk
  } cases[] = {
      {"log is a directory", true, 0},
      {"disk full on the log", false, kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    fs::path d = root / "app.kavo.photos", o = root / app::kEarlierAppIdentifier;
    make_library(o, kBigRows, 1024, true);  // the rows are in the log
    write_file(o / "cache" / "a.jpg", "A");
    const std::string log = read_file(o / "db.sqlite-wal");
    if (c.directory) {
      fs::remove(o / "db.sqlite-wal");
      fs::create_directories(o / "db.sqlite-wal");
    }
    if (c.size_limit) with_file_size_limit(c.size_limit, [&] { (void)app::migrate_old_data(d); });
    else (void)app::migrate_old_data(d);
    EXPECT_EQ(tree(d), std::vector<std::string>{});

    if (c.directory) {
      fs::remove(o / "db.sqlite-wal");
      write_file(o / "db.sqlite-wal", log);
    }
    ASSERT_TRUE(app::migrate_old_data(d).ok());
    EXPECT_EQ(marks_in(d / "db.sqlite"), kBigRows);
    EXPECT_EQ(tree(d), (std::vector<std::string>{"cache", "cache/a.jpg", "db.sqlite"}));
  }
}

TEST_F(Migration, CacheCopyBrokenHalfWayLeavesOnlyCompleteFiles) {
  make_library(old, 2);
  write_file(old / "cache" / "thumbnails" / "small.jpg", "S");
  write_file(old / "cache" / "thumbnails" / "big.jpg", std::string(64 * 1024, 'B'));
  with_file_size_limit(kLimit, [&] { (void)app::migrate_old_data(data); });
  for (const auto& name : tree(data / "cache" / "thumbnails"))
    EXPECT_EQ(name, "small.jpg");  // never a partial big.jpg or a temporary
  EXPECT_EQ(marks_in(data / "db.sqlite"), 2);
}

// What the copy of a faulty file system or library gives: each answers
// success.
bool copy_then(const fs::path& from, const fs::path& to, std::error_code& ec,
               const std::function<void(const fs::path&)>& spoil) {
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
  spoil(to);
  return true;
}
std::string g_spoiled;  // the name whose copies are spoiled
void cut_to_half(const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }
bool copy_short(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return copy_then(from, to, ec, [&](const fs::path& p) {
    if (from.filename() == g_spoiled) cut_to_half(p);
  });
}
bool copy_garbled(const fs::path& from, const fs::path& to, std::error_code& ec) {
  return copy_then(from, to, ec, [&](const fs::path& p) {
    if (from.filename() != g_spoiled) return;
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024);  // the third page: the table's rows
    f << std::string(512, '\xA5');
  });
}

// A copy that answers success but is short (GCC 12's copy_file on a full
// disk) or whose library is not whole is never put into place, and the next
// start copies again. A short log would lose its last commits without a
// word: only its size tells.
TEST_F(Migration, ShortOrDamagedCopyIsNeverPlaced) {
  struct Case {
    const char* name;
    app::CopyFileFn copy;
    const char* spoiled;
    const char* reason;  // in the error
  } cases[] = {
      {"library cut short", copy_short, "db.sqlite", "short copy"},
      {"log cut short", copy_short, "db.sqlite-wal", "short copy"},
      {"library garbled at its size", copy_garbled, "db.sqlite", "cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    fs::path d = root / "app.kavo.photos", o = root / app::kEarlierAppIdentifier;
    // The rows in the library, or in the log when the log is spoiled.
    const bool in_log = std::string_view(c.spoiled) == "db.sqlite-wal";
    make_library(o, kBigRows, 1024, in_log);
    g_spoiled = c.spoiled;
    app::set_copy_file_for_test(c.copy);
    auto first = app::migrate_old_data(d);
    app::set_copy_file_for_test(nullptr);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find(c.reason), std::string::npos) << first.error();
    EXPECT_EQ(tree(d), std::vector<std::string>{});
    ASSERT_TRUE(app::migrate_old_data(d).ok());
    EXPECT_EQ(marks_in(d / "db.sqlite"), kBigRows);
  }
}

// A cache copy that did not end (the disk full, a crash) is finished at the
// next start, keeping what arrived; one that fails again is given up, as
// the thumbnails missing are made anew.
TEST_F(Migration, UnfinishedCacheCopyIsFinishedOrGivenUp) {
  struct Case {
    const char* name;
    bool crash;          // the first start dies copying big.jpg; else the disk is full
    bool second_fails;   // the second start's disk is full as well
  } cases[] = {
      {"disk full, then room", false, false},
      {"crash mid-copy", true, false},
      {"full twice: given up", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    fs::path d = root / "app.kavo.photos", o = root / app::kEarlierAppIdentifier;
    make_library(o, 2);
    write_file(o / "cache" / "thumbnails" / "a.jpg", "A");
    write_file(o / "cache" / "thumbnails" / "big.jpg", std::string(64 * 1024, 'B'));
    write_file(o / "cache" / "thumbnails" / "z.jpg", "Z");
    if (c.crash) {
      with_file_size_limit(RLIM_INFINITY, [&] {
        app::set_copy_file_for_test([](const fs::path& from, const fs::path& to, std::error_code& ec) {
          if (from.filename() == "big.jpg") ::_exit(9);  // the power goes
          return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        });
        (void)app::migrate_old_data(d);
      });
    } else {
      with_file_size_limit(kLimit, [&] { (void)app::migrate_old_data(d); });
    }
    ASSERT_EQ(marks_in(d / "db.sqlite"), 2);
    ASSERT_FALSE(fs::exists(d / "cache" / "thumbnails" / "big.jpg"));

    if (c.second_fails) with_file_size_limit(kLimit, [&] { (void)app::migrate_old_data(d); });
    else EXPECT_TRUE(app::migrate_old_data(d).ok());
    (void)app::migrate_old_data(d);  // a third start: nothing more to do, or given up
    const std::vector<std::string> have = tree(d / "cache" / "thumbnails");
    if (c.second_fails) {
      EXPECT_FALSE(std::count(have.begin(), have.end(), "big.jpg"));
    } else {
      EXPECT_EQ(have, (std::vector<std::string>{"a.jpg", "big.jpg", "z.jpg"}));
      EXPECT_EQ(read_file(d / "cache" / "thumbnails" / "big.jpg").size(), 64u * 1024);
    }
    EXPECT_EQ(marks_in(d / "db.sqlite"), 2);
  }
}

TEST(CopyFileAtomic, FailureKeepsTheOldTargetAndLeavesNoTemporary) {
  test::TempDir tmp;
  write_file(tmp.path() / "src", std::string(64 * 1024, 'N'));
  write_file(tmp.path() / "out" / "dst", "OLD");
  with_file_size_limit(4096, [&] {
    ::_exit(app::copy_file_atomic(tmp.path() / "src", tmp.path() / "out" / "dst").ok() ? 1 : 0);
  });
  EXPECT_EQ(read_file(tmp.path() / "out" / "dst"), "OLD");
  EXPECT_EQ(tree(tmp.path() / "out"), std::vector<std::string>{"dst"});
}

}  // namespace
}  // namespace kavo
