// The duplicate finder's digest cache on real thumbnail files: a digest is
// reused while its thumbnail keeps size and modification time, taken again
// when either changes, and dropped once no library file names the thumbnail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include "ingest/duplicates.h"
#include "ingest/support/fixtures.h"
#include "media/thumbnail.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

class DupCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = store::Db::open(t.path() / "db.sqlite");
    ASSERT_TRUE(r.ok()) << r.error();
    db = std::move(*r);
    fs::create_directories(media::thumbnail_dir(t.path()));
  }

  // The tests name files as if the library stood at "/"; they stand below
  // root(), since a thumbnail's name follows the file on disk.
  std::string root() const { return (t.path() / "disk").string(); }
  std::string at(const std::string& name) const { return root() + name; }
  // A library file whose thumbnail holds `bytes` with modification time
  // `mtime_ns` (the finder only digests thumbnails, it never decodes them).
  std::int64_t photo(std::int64_t folder, const std::string& name, const std::string& bytes,
                     std::int64_t mtime_ns) {
    const std::string path = at(name);
    fs::create_directories(fs::path(path).parent_path());
    test::write_bytes(path, "photo");
    test::touch(path, 1700000000);
    auto r = db->upsert_files(folder, {{path, path, fs::path(path).filename().string(), 1, 1700000000}});
    EXPECT_FALSE(r.error);
    set_thumb(name, bytes, mtime_ns);
    return r.ids.at(0);
  }
  fs::path thumb(const std::string& name) const {
    return media::thumbnail_path(media::thumbnail_dir(t.path()), at(name), *media::file_stamp(at(name)));
  }
  // Rewrites the thumbnail in place and sets its modification time.
  void set_thumb(const std::string& path, const std::string& bytes, std::int64_t mtime_ns) {
    test::write_bytes(thumb(path), bytes);
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / kSecond, mtime_ns % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, thumb(path).c_str(), times, 0), 0);
  }
  // The groups as lists of display paths.
  std::vector<std::vector<std::string>> groups(const std::optional<ingest::DupScope>& scope = {}) {
    auto r = ingest::find_duplicates(*db, t.path(), scope);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::vector<std::string>> out;
    for (const auto& g : *r) {
      auto& o = out.emplace_back();
      for (const auto& rec : g) o.push_back(rec.path.substr(root().size()));
    }
    return out;
  }
  std::size_t cached_rows() { return db->get_thumb_digests()->size(); }

  test::TempDir t;
  std::shared_ptr<store::Db> db;
};

using Groups = std::vector<std::vector<std::string>>;
constexpr std::int64_t kT = 1'750'000'000 * kSecond + 250'000'000;

TEST_F(DupCache, ReplacedThumbnailIsDigestedAgain) {
  struct Case {
    const char* what;
    std::string replacement;  // b's new bytes, equal to a's
    std::int64_t new_mtime_ns;
  };
  // a's thumbnail: "AAAA..."; b's starts as "BBBB" and becomes a copy of a's.
  const Case cases[] = {
      {"same size, later time", "AAAA", kT + kSecond},
      {"same size, time a few nanoseconds on", "AAAA", kT + 7},
      {"other size, same time", "AAAAAA", kT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.reset();
    fs::remove_all(t.path());
    SetUp();
    auto f = *db->add_folder(at("/lib"));
    photo(f, "/lib/a.jpg", c.replacement, kT);
    photo(f, "/lib/b.jpg", "BBBB", kT);
    EXPECT_EQ(groups(), Groups{});
    EXPECT_EQ(cached_rows(), 2u);
    set_thumb("/lib/b.jpg", c.replacement, c.new_mtime_ns);
    EXPECT_EQ(groups(), (Groups{{"/lib/a.jpg", "/lib/b.jpg"}}));
  }
}

TEST_F(DupCache, UnchangedThumbnailIsNotReadAgain) {
  auto f = *db->add_folder(at("/lib"));
  photo(f, "/lib/a.jpg", "AAAA", kT);
  photo(f, "/lib/b.jpg", "AAAA", kT);
  ASSERT_EQ(groups(), (Groups{{"/lib/a.jpg", "/lib/b.jpg"}}));
  // Other bytes behind the same size and time: the kept digest answers, so
  // the file was not read. (Thumbnails are only ever replaced whole, which
  // gives them a new time.)
  set_thumb("/lib/b.jpg", "CCCC", kT);
  EXPECT_EQ(groups(), (Groups{{"/lib/a.jpg", "/lib/b.jpg"}}));
  // An unreadable thumbnail is still skipped: a hit needs the file there.
  fs::remove(thumb("/lib/b.jpg"));
  EXPECT_EQ(groups(), Groups{});
}

TEST_F(DupCache, RowsGoWithTheLibraryFilesWhateverTheScope) {
  auto f1 = *db->add_folder(at("/one"));
  auto f2 = *db->add_folder(at("/two"));
  auto a = photo(f1, "/one/a.jpg", "AAAA", kT);
  photo(f1, "/one/b.jpg", "AAAA", kT);
  photo(f2, "/two/c.jpg", "CCCC", kT);
  photo(f2, "/two/d.jpg", "CCCC", kT);
  EXPECT_EQ(groups().size(), 2u);
  ASSERT_EQ(cached_rows(), 4u);
  // A scoped run keeps the rows of files outside its scope...
  EXPECT_EQ(groups(ingest::DupScope{f2, at("/two")}), (Groups{{"/two/c.jpg", "/two/d.jpg"}}));
  EXPECT_EQ(cached_rows(), 4u);
  // ...and drops those of a file gone from the library, in scope or not.
  ASSERT_TRUE(db->delete_file(a).ok());
  EXPECT_EQ(groups(ingest::DupScope{f2, at("/two")}).size(), 1u);
  auto rows = db->get_thumb_digests();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_FALSE(rows->count(thumb("/one/a.jpg").string()));
  // A file changed since names another thumbnail: the old row goes.
  const std::string before = thumb("/two/d.jpg").string();
  test::touch(at("/two/d.jpg"), 1700000001);
  groups();
  rows = db->get_thumb_digests();
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->count(before));
  EXPECT_EQ(rows->size(), 2u);
}

// A folder scope covers what the grid shows for it: the photos of a library
// folder nested in the scoped one (filed under their own folder id) and
// nothing of a sibling directory whose name merely begins with the scope's.
TEST_F(DupCache, ScopeCoversWhatTheGridShows) {
  auto lib = *db->add_folder(at("/lib"));
  auto nested = *db->add_folder(at("/lib/nested"));
  auto other = *db->add_folder(at("/other"));
  photo(lib, "/lib/a.jpg", "AAAA", kT);
  photo(nested, "/lib/nested/b.jpg", "AAAA", kT);
  photo(lib, "/lib/sub/c.jpg", "CCCC", kT);
  photo(lib, "/lib/subway/d.jpg", "CCCC", kT);
  photo(other, "/other/e.jpg", "AAAA", kT);
  struct Case {
    const char* what;
    std::int64_t folder;
    std::string path;
    Groups want;
  };
  const Case cases[] = {
      {"the root, with its nested folder", lib, at("/lib"),
       {{"/lib/a.jpg", "/lib/nested/b.jpg"}, {"/lib/sub/c.jpg", "/lib/subway/d.jpg"}}},
      {"the root as added, with a trailing '/'", lib, at("/lib/"),
       {{"/lib/a.jpg", "/lib/nested/b.jpg"}, {"/lib/sub/c.jpg", "/lib/subway/d.jpg"}}},
      {"a directory, not its longer-named sibling", lib, at("/lib/sub"), {}},
      {"the nested folder alone", nested, at("/lib/nested"), {}},
      {"a folder not in the library", 9999, at("/lib"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(groups(ingest::DupScope{c.folder, c.path}), c.want);
  }
}

}  // namespace
