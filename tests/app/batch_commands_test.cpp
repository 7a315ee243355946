// The batch edits of the Photos view, through their command functions: each
// call is applied whole or not at all, whatever the id list holds (ids of
// deleted files, repeats, tens of thousands), on a full disk and when the
// process is killed in the middle of the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/commands/commands.h"
#include "store/db_test_util.h"
#include "support/temp_dir.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;
using app::Ids;

struct Batch {
  const char* command;
  std::function<Result<Json>(const app::State&, const Ids&)> run;
  // The result depends only on the files named (not on the ids as received).
  bool result_by_files;
};

const Batch kBatches[] = {
    {"add_tags_to_files", [](const app::State& s, const Ids& ids) { return app::add_tags_to_files(s, ids, {"sky"}); },
     false},
    {"clear_tags_from_files", [](const app::State& s, const Ids& ids) { return app::clear_tags_from_files(s, ids); },
     true},
    {"toggle_color_tag", [](const app::State& s, const Ids& ids) { return app::toggle_color_tag(s, ids, "red"); },
     true},
    {"set_rating_files", [](const app::State& s, const Ids& ids) { return app::set_rating_files(s, ids, 4); },
     false},
    {"delete_files", [](const app::State& s, const Ids& ids) { return app::delete_files(s, ids); }, false},
};

// A library of `n` files with ids 1..n (their files are not on disk): each
// rated 1, with a manual tag "old" and the AI's "unknown", the odd ones
// labelled red.
std::shared_ptr<app::AppState> make_library(const fs::path& db_path, int n) {
  auto db = store::Db::open(db_path);
  if (!db) throw std::runtime_error(db.error());
  const std::string count = std::to_string(n);
  const std::string photos = (db_path.parent_path() / "photos").string();
  test::exec(DbTestPeer::raw(**db),
             "BEGIN;"
             "INSERT INTO folders(id, path, display_path, created_at) VALUES(1, '" + photos + "', '" + photos + "', 0);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count + ") "
             "INSERT INTO files(id, folder_id, path, display_path, filename, size, mtime, created_at, rating) "
             "SELECT i, 1, '" + photos + "/' || i || '.jpg', '" + photos + "/' || i || '.jpg', i || '.jpg', 1, i, 0, 1 FROM n;"
             "INSERT INTO tags(id, name) VALUES(1, 'old'), (2, 'unknown');"
             "INSERT INTO file_tags(file_id, tag_id, confidence, source) "
             "SELECT id, 1, 1.0, 0 FROM files UNION ALL SELECT id, 2, 1.0, 1 FROM files;"
             "INSERT INTO color_tags(file_id, color) SELECT id, 'red' FROM files WHERE id % 2 = 1;"
             "COMMIT;"
             "PRAGMA wal_checkpoint(TRUNCATE);");
  auto state = std::make_shared<app::AppState>();
  state->db = std::move(*db);
  return state;
}

// Everything a batch edit may change, one line per row, read by a
// connection of its own.
std::string library_text(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return "cannot open " + db_path.string();
  }
  std::string out = test::rows(raw,
                               "SELECT 'file', id, IFNULL(rating, '-') FROM files UNION ALL "
                               "SELECT 'tag', id, name FROM tags UNION ALL "
                               "SELECT 'link', file_id, tag_id || '/' || source FROM file_tags UNION ALL "
                               "SELECT 'label', file_id, color FROM color_tags ORDER BY 1, 2, 3");
  sqlite3_close(raw);
  return out;
}

// Equal texts; else where they part, briefly (the texts are long).
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "libraries differ at " << at << " of " << got.size() << "/" << want.size() << ": got \""
         << got.substr(from, 120) << "\", want \"" << want.substr(from, 120) << "\"";
}

Ids one_to(int n) {
  Ids ids;
  for (int i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

// The library and result that the command gives with `clean` (the files
// meant, each once) on a fresh twin library.
struct Expected {
  std::string library;
  Json result;
};
Expected applied(const Batch& b, int files, const Ids& clean) {
  test::TempDir dir;
  auto state = make_library(dir.path() / "db.sqlite", files);
  auto r = b.run(state, clean);
  EXPECT_TRUE(r.ok()) << b.command << " on the clean list: " << (r.ok() ? "" : r.error());
  return {library_text(dir.path() / "db.sqlite"), r.ok() ? *r : Json()};
}

// Ids of deleted files are passed over, repeats count once, and a list far
// above SQLite's 32,766 parameters runs whole.
TEST(BatchCommands, StaleDoubledAndLongListsApplyToTheFilesMeant) {
  struct Case {
    const char* name;
    int files;
    Ids ids;
    Ids clean;
  };
  Ids long_list = one_to(40000);
  const Case cases[] = {
      {"stale id", 10, {1, 999999, 2}, {1, 2}},
      {"only stale ids", 10, {999998, 999999}, {}},
      // 1 and 3 are both labelled: the toggle takes the label off
      {"doubled ids", 10, {1, 1, 3, 3, 1}, {1, 3}},
      {"40,000 ids", 40000, long_list, long_list},
  };
  for (const auto& b : kBatches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(b.command) + ", " + c.name);
      const Expected want = c.clean.empty() ? Expected{} : applied(b, c.files, c.clean);
      test::TempDir dir;
      auto state = make_library(dir.path() / "db.sqlite", c.files);
      const std::string before = library_text(dir.path() / "db.sqlite");
      auto r = b.run(state, c.ids);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(same(library_text(dir.path() / "db.sqlite"), c.clean.empty() ? before : want.library));
      if (b.result_by_files && !c.clean.empty()) {
        EXPECT_EQ(*r, want.result);
      }
    }
  }
}

// A small tmpfs holding one library, unmounted at the end.
class Tmpfs {
 public:
  explicit Tmpfs(const char* size) {
    dir_ = tmp_.path() / "mnt";
    fs::create_directories(dir_);
    const std::string opts = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const fs::path& dir() const { return dir_; }

  // Fills the file system up to `spare` bytes with one file.
  void fill(size_t spare) {
    const fs::path filler = dir_ / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(1 << 16, 'x');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > spare ? size - spare : 0);
  }
  void unfill() { fs::remove(dir_ / "filler"); }

 private:
  test::TempDir tmp_;
  fs::path dir_;
  bool mounted_ = false;
  int error_ = 0;
};

// On a disk that fills during the call, the call fails and leaves the
// library as it was; once there is room again, it applies whole.
TEST(BatchCommands, FullDiskLeavesNoneApplied) {
  constexpr int kFiles = 20000;
  const Ids ids = one_to(kFiles);
  for (const auto& b : kBatches) {
    SCOPED_TRACE(b.command);
    const Expected want = applied(b, kFiles, ids);
    Tmpfs disk("64m");
    if (!disk.mounted() && disk.error() == EPERM) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
    const fs::path db = disk.dir() / "db.sqlite";
    auto state = make_library(db, kFiles);
    const std::string before = library_text(db);
    // Room for a few single commits, far from all of the call.
    disk.fill(256 * 1024);
    auto r = b.run(state, ids);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("full"), std::string::npos) << r.error();
    EXPECT_TRUE(same(library_text(db), before));
    disk.unfill();
    r = b.run(state, ids);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(same(library_text(db), want.library));
    state.reset();
  }
}

// A process killed with SIGKILL while the call has written rows leaves the
// library as it was; the call made again applies whole.
TEST(BatchCommands, KillMidCallLeavesNoneApplied) {
  constexpr int kFiles = 20000;
  const Ids ids = one_to(kFiles);
  for (const auto& b : kBatches) {
    SCOPED_TRACE(b.command);
    const Expected want = applied(b, kFiles, ids);
    test::TempDir dir;
    const fs::path db = dir.path() / "db.sqlite";
    const std::string before = [&] {
      auto state = make_library(db, kFiles);
      return library_text(db);
    }();

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child: the same call on the same library, stopped for good once
      // it has changed 100 rows of the library.
      ::close(ready[0]);
      auto opened = store::Db::open(db);
      if (!opened) ::_exit(2);
      auto state = std::make_shared<app::AppState>();
      state->db = std::move(*opened);
      struct Hook {
        int fd;
        int changed = 0;
      } hook{ready[1]};
      sqlite3_update_hook(
          DbTestPeer::raw(*state->db),
          [](void* p, int, const char* schema, const char*, sqlite3_int64) {
            auto* h = static_cast<Hook*>(p);
            if (std::strcmp(schema, "main") != 0 || ++h->changed != 100) return;
            (void)!::write(h->fd, "k", 1);
            for (;;) ::pause();
          },
          &hook);
      (void)b.run(state, ids);
      ::_exit(3);  // the call ended before its 100th row
    }
    ::close(ready[1]);
    char byte = 0;
    const bool stopped = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(stopped) << "the child ended with " << status << " before it was killed";
    EXPECT_TRUE(same(library_text(db), before));

    auto state = std::make_shared<app::AppState>();
    auto reopened = store::Db::open(db);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    state->db = std::move(*reopened);
    auto r = b.run(state, ids);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(same(library_text(db), want.library));
  }
}

}  // namespace
}  // namespace kavo
