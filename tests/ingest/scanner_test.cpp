#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "ingest/scanner.h"
#include "support/temp_dir.h"
#include "store/storage_key.h"

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;

namespace {

class Scanner : public ::testing::Test {
 protected:
  TempDir t;
  test::TestState ts = test::make_state(t.path());
  std::shared_ptr<Db>& db = ts.state->db;
  fs::path root = t.path() / "Photos";
  std::int64_t fid = 0;

  void SetUp() override {
    fs::create_directories(root);
    fid = *db->add_folder(root.string());
  }
  scanner::ScanSummary scan(const fs::path& p) {
    auto r = scanner::scan_folder(db, fid, p.string());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : scanner::ScanSummary{};
  }
  scanner::ScanSummary scan() { return scan(root); }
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
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "b.jpg", "c.jpeg", "d.png", "e.gif", "f.bmp", "g.tif",
                                            "h.tiff", "i.webp", "j.heic", "k.heif", "l.raw", "p.jpg", "q.png"}));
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
  db->update_last_scan_time(fid, 5);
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
  fs::create_symlink(root / "a.jpg", root / "link.jpg");
  auto s = scan();
  EXPECT_EQ(s.deleted, 1u);
  EXPECT_EQ(s.changed, 1u);  // the link to a file counts
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "link.jpg"}));
}

TEST_F(Scanner, MissingFolderTouchesNothing) {
  file(root / "a.jpg");
  scan();
  db->update_last_scan_time(fid, 5);
  auto s = scanner::scan_folder(db, fid, (t.path() / "nope").string());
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

TEST_F(Scanner, LinkedDirectoriesAreNotEntered) {
  fs::path other = t.path() / "other";
  file(other / "x.jpg");
  fs::create_directory_symlink(other, root / "linked");
  EXPECT_EQ(scan().changed, 0u);
  // A root that is itself a link is entered.
  fs::path link_root = t.path() / "rootlink";
  fs::create_directory_symlink(other, link_root);
  EXPECT_EQ(scan(link_root).changed, 1u);
}

TEST_F(Scanner, NamesThatAreNotUtf8AreSkippedWithAWarning) {
  file(root / "ok.jpg");
  file(root / std::string("bad\xFF.jpg"));
  file(root / std::string("dir\xFE") / "inner.jpg");
  auto s = scan();
  EXPECT_EQ(s.changed, 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"ok.jpg"}));
  auto warn = test::log_lines_with("not valid UTF-8 in " + root.string());
  ASSERT_FALSE(warn.empty());
  EXPECT_NE(warn.front().find("skipped 2"), std::string::npos) << warn.front();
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
    auto other = Db::open(dbfile);
    if (!other.ok()) return false;
    auto r = scanner::scan_folder(*other, folder, rootp);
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

}  // namespace
