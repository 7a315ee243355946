/*
 * Runs migrate_old_data and copy_file_atomic on real files in a temporary directory and checks
 * what is on disk afterwards. The fixture places an earlier and a current data directory side by
 * side; its tests fill the earlier one, migrate, and compare file contents or the whole tree
 * listing. Failures are provoked with a directory link or with permissions taken away, and the
 * permission tests are skipped for root.
 */
#include "main/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;

// Replaces the contents of an existing file. The stream is a temporary that closes at the end of
// its statement, so the bytes are written before the next call looks at them.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so comparing with non-empty contents also proves that
// the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in a directory tree, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A missing root lists as empty, so an empty result does not tell an absent directory from an
  // empty one.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; sorting makes the exact list comparisons repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

class Migration : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // declaration order.
  test::TempDir tmp;
  fs::path data = tmp.path() / "app.kavo.photos";
  fs::path old = tmp.path() / kEarlierAppIdentifier;
};

TEST_F(Migration, CopiesLibraryFilesAndCacheOnce) {
  write_file(old / "db.sqlite", "DB");
  write_file(old / "db.sqlite-wal", "WAL");
  write_file(old / "cache" / "thumbnails" / "a.jpg", "A");
  migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_EQ(read_file(data / "db.sqlite-wal"), "WAL");
  // The earlier directory held no -shm file, so none may appear here.
  EXPECT_FALSE(fs::exists(data / "db.sqlite-shm"));
  EXPECT_EQ(read_file(data / "cache" / "thumbnails" / "a.jpg"), "A");
  EXPECT_EQ(tree(data), (std::vector<std::string>{"cache", "cache/thumbnails", "cache/thumbnails/a.jpg",
                                                  "db.sqlite", "db.sqlite-wal"}));
  // The earlier directory is untouched, and a second run changes nothing.
  write_file(old / "db.sqlite", "NEWER");
  // The source now says NEWER and the copy still DB, so a repeated copy would show in the next
  // check.
  migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_EQ(read_file(old / "db.sqlite-wal"), "WAL");
}

TEST_F(Migration, NothingHappensWithoutAnEarlierLibraryOrWithAPresentOne) {
  write_file(old / "cache" / "x", "X");  // cache alone is not enough
  migrate_old_data(data);
  // Not even an empty data directory may be created when there is no earlier db.sqlite.
  EXPECT_FALSE(fs::exists(data));

  write_file(old / "db.sqlite", "OLD");
  write_file(data / "db.sqlite", "CURRENT");
  migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "CURRENT");
  // The earlier directory still has cache/x, so this shows that a present library holds back the
  // cache as well.
  EXPECT_FALSE(fs::exists(data / "cache"));
}

TEST_F(Migration, EarlierDirectoryEqualToTheDataDirectoryIsLeftAlone) {
  write_file(old / "db.sqlite", "DB");
  migrate_old_data(old);
  EXPECT_EQ(tree(old), std::vector<std::string>{"db.sqlite"});
}

TEST_F(Migration, LinkToADirectoryInTheCacheStopsTheCacheCopyOnly) {
  write_file(old / "db.sqlite", "DB");
  write_file(tmp.path() / "elsewhere" / "f", "F");
  fs::create_directories(old / "cache");
  fs::create_directory_symlink(tmp.path() / "elsewhere", old / "cache" / "link");
  migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  // The cache directory itself is made; only the linked entry is absent from it.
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
  migrate_old_data(data);
  EXPECT_FALSE(fs::is_symlink(data / "cache" / "t.jpg"));
  EXPECT_EQ(read_file(data / "cache" / "t.jpg"), "T");
}

// A library file that cannot be read fails its copy: no partial db.sqlite
// may be left, or every later start would fail on it and never migrate again.
TEST_F(Migration, FailedLibraryCopyLeavesNoPartialFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  write_file(old / "db.sqlite", "DB");
  write_file(old / "db.sqlite-wal", "WAL");
  fs::permissions(old / "db.sqlite", fs::perms::none);
  migrate_old_data(data);
  // Readable again, so that the second migrate_old_data call below can copy the file.
  fs::permissions(old / "db.sqlite", fs::perms::owner_read | fs::perms::owner_write);
  // Without the library its write-ahead log is not placed either: it would
  // be replayed into the empty library made later.
  EXPECT_EQ(tree(data), std::vector<std::string>{});
  // The next start retries and succeeds.
  migrate_old_data(data);
  EXPECT_EQ(read_file(data / "db.sqlite"), "DB");
  EXPECT_EQ(read_file(data / "db.sqlite-wal"), "WAL");
}

TEST_F(Migration, UnreadableSideFileIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  write_file(old / "db.sqlite", "DB");
  write_file(old / "db.sqlite-wal", "WAL");
  write_file(old / "db.sqlite-shm", "SHM");
  fs::permissions(old / "db.sqlite-wal", fs::perms::none);
  migrate_old_data(data);
  fs::permissions(old / "db.sqlite-wal", fs::perms::owner_read | fs::perms::owner_write);
  // The -shm file arrives although the -wal file could not be read: one failed side file stops
  // neither the library nor the other side file.
  EXPECT_EQ(tree(data), (std::vector<std::string>{"db.sqlite", "db.sqlite-shm"}));
}

TEST(CopyFileAtomic, FailureKeepsTheOldTargetAndLeavesNoTemporary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  test::TempDir tmp;
  write_file(tmp.path() / "src", "NEW");
  write_file(tmp.path() / "out" / "dst", "OLD");
  fs::permissions(tmp.path() / "src", fs::perms::none);
  EXPECT_FALSE(copy_file_atomic(tmp.path() / "src", tmp.path() / "out" / "dst").ok());
  EXPECT_EQ(read_file(tmp.path() / "out" / "dst"), "OLD");
  EXPECT_EQ(tree(tmp.path() / "out"), std::vector<std::string>{"dst"});
}

}  // namespace
}  // namespace kavo
