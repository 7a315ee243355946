#include "app/migration.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class Migration : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp.path() / "app.kavo.photos";
  fs::path old = tmp.path() / app::kEarlierAppIdentifier;
};

TEST_F(Migration, CopiesLibraryFilesAndCacheOnce) {
  write_file(old / "db.sqlite", "DB");
  write_file(old / "db.sqlite-wal", "WAL");
  write_file(old / "cache" / "thumbnails" / "a.jpg", "A");
  (void)app::migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_EQ(read_file(data / "db.sqlite-wal"), "WAL");
  EXPECT_FALSE(fs::exists(data / "db.sqlite-shm"));
  EXPECT_EQ(read_file(data / "cache" / "thumbnails" / "a.jpg"), "A");
  EXPECT_EQ(tree(data), (std::vector<std::string>{"cache", "cache/thumbnails", "cache/thumbnails/a.jpg",
                                                  "db.sqlite", "db.sqlite-wal"}));
  // The earlier directory is untouched, and a second run changes nothing.
  write_file(old / "db.sqlite", "NEWER");
  (void)app::migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_EQ(read_file(old / "db.sqlite-wal"), "WAL");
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
  write_file(old / "db.sqlite", "DB");
  (void)app::migrate_old_data(data.string() + "/");
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
}

TEST_F(Migration, EarlierDirectoryEqualToTheDataDirectoryIsLeftAlone) {
  write_file(old / "db.sqlite", "DB");
  (void)app::migrate_old_data(old);
  EXPECT_EQ(tree(old), std::vector<std::string>{"db.sqlite"});
}

TEST_F(Migration, LinkToADirectoryInTheCacheStopsTheCacheCopyOnly) {
  write_file(old / "db.sqlite", "DB");
  write_file(tmp.path() / "elsewhere" / "f", "F");
  fs::create_directories(old / "cache");
  fs::create_directory_symlink(tmp.path() / "elsewhere", old / "cache" / "link");
  (void)app::migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_TRUE(fs::is_directory(data / "cache"));
  EXPECT_FALSE(fs::exists(data / "cache" / "link"));
  // No temporary file is left behind by the failed entry.
  EXPECT_EQ(tree(data / "cache"), std::vector<std::string>{});
}

TEST_F(Migration, LinkToAFileIsCopiedAsItsContents) {
  write_file(old / "db.sqlite", "DB");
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

// A copy that breaks half-way (disk full) must not leave a truncated
// db.sqlite: every later start would fail on it and never migrate again.
TEST_F(Migration, CopyBrokenHalfWayLeavesNoPartialLibraryAndIsRetried) {
  write_file(old / "db.sqlite", std::string(64 * 1024, 'D'));
  write_file(old / "db.sqlite-wal", "WAL");
  with_file_size_limit(4096, [&] { (void)app::migrate_old_data(data); });
  // Without the library its write-ahead log is not placed either: it would
  // be replayed into the empty library made later.
  EXPECT_EQ(tree(data), std::vector<std::string>{});
  (void)app::migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite").size(), 64u * 1024);
  EXPECT_EQ(read_file(data / "db.sqlite-wal"), "WAL");
}

// The library goes into place only with its log when the earlier directory
// holds one: placed alone, it would end every later migration and the
// commits in its log would be lost for good.
TEST_F(Migration, SideFileThatFailsToCopyLeavesNothingAndIsRetried) {
  const std::string big(64 * 1024, 'W');
  struct Case {
    const char* name;
    const char* failing;    // the side file that cannot be copied
    bool directory;         // it is a directory instead of a file
    rlim_t size_limit;      // 0: none; else writes past it fail, as on a full disk
  } cases[] = {
      {"log is a directory", "db.sqlite-wal", true, 0},
      {"disk full on the log", "db.sqlite-wal", false, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    fs::path d = root / "app.kavo.photos", o = root / app::kEarlierAppIdentifier;
    write_file(o / "db.sqlite", "DB");
    write_file(o / "cache" / "a.jpg", "A");
    for (const char* side : {"db.sqlite-wal", "db.sqlite-shm"}) {
      if (std::string_view(side) != c.failing) write_file(o / side, "SIDE");
      else if (c.directory) fs::create_directories(o / side);
      else write_file(o / side, big);
    }
    if (c.size_limit) with_file_size_limit(c.size_limit, [&] { (void)app::migrate_old_data(d); });
    else (void)app::migrate_old_data(d);
    EXPECT_EQ(tree(d), std::vector<std::string>{});

    if (c.directory) {
      fs::remove(o / c.failing);
      write_file(o / c.failing, big);
    }
    (void)app::migrate_old_data(d);
    EXPECT_EQ(read_file(d / "db.sqlite"), "DB");
    EXPECT_EQ(read_file(d / c.failing), big);
    EXPECT_EQ(tree(d), (std::vector<std::string>{"cache", "cache/a.jpg", "db.sqlite", "db.sqlite-shm",
                                                  "db.sqlite-wal"}));
  }
}

TEST_F(Migration, CacheCopyBrokenHalfWayLeavesOnlyCompleteFiles) {
  write_file(old / "db.sqlite", "DB");
  write_file(old / "cache" / "thumbnails" / "small.jpg", "S");
  write_file(old / "cache" / "thumbnails" / "big.jpg", std::string(64 * 1024, 'B'));
  with_file_size_limit(4096, [&] { (void)app::migrate_old_data(data); });
  for (const auto& name : tree(data / "cache" / "thumbnails"))
    EXPECT_EQ(name, "small.jpg");  // never a partial big.jpg or a temporary
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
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
