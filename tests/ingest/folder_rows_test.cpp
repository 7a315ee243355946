// One row per photo, whatever the library folders: nested folders added in
// either order, removed in either order, moves and renames within and across
// folders, links, and the folder tree's counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "app/commands/commands.h"
#include "ingest/folder_tree.h"
#include "ingest/scanner.h"
#include "ingest/startup_rescan.h"
#include "ingest/support/fixtures.h"
#include "ingest/support/library_on_disk.h"
#include "ingest/watcher.h"
#include "runtime/background.h"
#include "store/db.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace kavo;
using namespace std::chrono_literals;
using kavo::test::TempDir;

namespace {

// What the user sees of one photo: its row and everything put on it.
struct Photo {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> rating;
  std::vector<std::string> tags, colors;
  std::string description;
  std::int64_t ai_processed = 0;
  bool embedding = false;
};

using test::name_of;
using test::Reconcile;

class FolderRows : public test::LibraryOnDisk {
 protected:
  fs::path photo(const std::string& rel, int seed) {
    fs::path p = disk.path() / rel;
    fs::create_directories(p.parent_path());
    test::write_image(p, 8, 8, 3, seed);
    return p;
  }
  std::int64_t add(const std::string& rel) {
    auto r = app::add_folder(s(), app, (disk.path() / rel).string());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->get<std::int64_t>() : 0;
  }
  // Photos by path below the disk, with what the user and the AI put on them.
  std::map<std::string, Photo> photos() {
    std::map<std::string, Photo> out;
    for (const auto& r : *db().get_all_files_full()) {
      Photo p{r.id, r.folder_id, r.rating, r.tags, r.colors, r.description, r.ai_processed,
              *db().has_embedding(r.id)};
      out[fs::path(r.path).lexically_relative(disk.path()).string()] = p;
    }
    return out;
  }
  // A rating, a tag, a colour label, a description and an embedding.
  void work_on(const std::string& rel, std::int64_t rating) {
    const std::int64_t id = photos().at(rel).id;
    ASSERT_TRUE(db().set_rating(id, rating).ok());
    ASSERT_TRUE(db().replace_manual_tags(id, {"italy"}).ok());
    ASSERT_TRUE(db().toggle_color_tag({id}, "red").ok());
    ASSERT_TRUE(db().update_description(id, "at the coast").ok());
    ASSERT_TRUE(db().update_embedding(id, std::vector<float>(4, 0.5f)).ok());
    ASSERT_TRUE(db().set_ai_processed(id, store::kAiDone).ok());
    // A photo is known by content once the back-fill has fingerprinted it,
    // as it has any photo a user got to work on.
    ASSERT_TRUE(test::wait_until([&] { return db().get_fingerprints({id})->size() == 1; }, "the fingerprint"));
  }
  void expect_work(const std::map<std::string, Photo>& now, const std::string& rel, std::int64_t rating) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(now.count(rel));
    const Photo& p = now.at(rel);
    EXPECT_EQ(p.rating, rating);
    EXPECT_EQ(p.tags, std::vector<std::string>{"italy"});
    EXPECT_EQ(p.colors, std::vector<std::string>{"red"});
    EXPECT_EQ(p.description, "at the coast");
    EXPECT_EQ(p.ai_processed, store::kAiDone);
    EXPECT_TRUE(p.embedding);
  }
  std::set<std::string> paths() {
    std::set<std::string> out;
    for (const auto& [rel, _] : photos()) out.insert(rel);
    return out;
  }
  std::map<std::string, std::int64_t> folder_counts() {
    std::map<std::string, std::int64_t> out;
    for (const auto& f : *db().get_folders())
      out[fs::path(f.path).lexically_relative(disk.path()).string()] = f.photo_count;
    return out;
  }
  // Brings the library in line with the disk in the case's way and checks
  // that it lists `want`.
  void settle(Reconcile how, const std::set<std::string>& want) {
    ASSERT_NO_FATAL_FAILURE(reconcile(how, [&] { return paths() == want; }));
    EXPECT_EQ(paths(), want);
  }
};

// {child then parent, parent then child} x {remove the first, remove the
// second} x {rescan, restart}: the photos stay one row each, keep what the
// user put on them and move between folders only when one is removed.
TEST_F(FolderRows, NestedFoldersKeepOneRowAndTheWork) {
  struct Case {
    bool child_first;
    bool remove_first;
    Reconcile how;
  };
  std::vector<Case> cases;
  for (bool child_first : {true, false})
    for (bool remove_first : {true, false})
      for (Reconcile how : {Reconcile::kRescan, Reconcile::kRestart}) cases.push_back({child_first, remove_first, how});
  int round = 0;
  for (const auto& c : cases) {
    const bool removes_child = c.child_first == c.remove_first;
    SCOPED_TRACE(std::string(c.child_first ? "child then parent" : "parent then child") + ", remove " +
                 (removes_child ? "the child" : "the parent") + ", " + name_of(c.how));
    const std::string P = "P" + std::to_string(round++);
    photo(P + "/top.jpg", 1);
    photo(P + "/trip/a.jpg", 2);
    photo(P + "/trip/b.jpg", 3);
    const std::string child = P + "/trip";
    std::int64_t child_id = 0, parent_id = 0;
    // The work on a.jpg is done before the second folder comes: taking the
    // row over keeps it.
    if (c.child_first) child_id = add(child);
    else parent_id = add(P);
    work_on(child + "/a.jpg", 5);
    if (c.child_first) parent_id = add(P);
    else child_id = add(child);
    stop_watcher();
    const auto before = photos();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.at(child + "/a.jpg").folder_id, child_id);
    EXPECT_EQ(before.at(P + "/top.jpg").folder_id, parent_id);
    EXPECT_EQ(folder_counts(), (std::map<std::string, std::int64_t>{{P, 3}, {child, 2}}));
    expect_work(before, child + "/a.jpg", 5);
    work_on(P + "/top.jpg", 2);
    // Rescans move nothing and reset no AI state.
    for (int i = 0; i < 2; ++i) {
      auto r = app::scan_folders(s(), app);
      ASSERT_TRUE(r.ok());
      for (const auto& triple : *r) EXPECT_EQ(triple[1], 0) << triple;
    }
    stop_watcher();
    auto now = photos();
    expect_work(now, child + "/a.jpg", 5);
    expect_work(now, P + "/top.jpg", 2);
    EXPECT_EQ(now.at(child + "/a.jpg").id, before.at(child + "/a.jpg").id);

    ASSERT_TRUE(app::remove_folder(s(), app, removes_child ? child_id : parent_id).ok());
    std::set<std::string> want = {child + "/a.jpg", child + "/b.jpg"};
    if (removes_child) want.insert(P + "/top.jpg");
    EXPECT_EQ(paths(), want);
    settle(c.how, want);
    stop_watcher();
    now = photos();
    expect_work(now, child + "/a.jpg", 5);
    EXPECT_EQ(now.at(child + "/a.jpg").id, before.at(child + "/a.jpg").id);
    for (const auto& [rel, p] : now) EXPECT_EQ(p.folder_id, removes_child ? parent_id : child_id) << rel;
    if (removes_child) expect_work(now, P + "/top.jpg", 2);
    ASSERT_TRUE(app::remove_folder(s(), app, removes_child ? parent_id : child_id).ok());
    EXPECT_TRUE(paths().empty());
  }
}

// A file of a row that is gone turns up elsewhere: the row follows it with
// everything on it, whichever way the library meets the disk again.
TEST_F(FolderRows, MovesAndRenamesKeepTheWork) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // added in this order; the full rescan takes the last first
    std::vector<std::string> files;
    std::function<void(const fs::path&)> change;
    std::map<std::string, std::string> moved;  // old path -> new path, the work kept
    std::set<std::string> want;
  };
  const auto mv = [](const char* from, const char* to) {
    return [=](const fs::path& d) { fs::rename(d / from, d / to); };
  };
  const std::vector<Case> cases = {
      {"folder renamed inside a library folder", {"L"}, {"L/2023/a.jpg", "L/2023/b.jpg", "L/c.jpg"},
       mv("L/2023", "L/2023 Italy"), {{"L/2023/a.jpg", "L/2023 Italy/a.jpg"}, {"L/2023/b.jpg", "L/2023 Italy/b.jpg"}},
       {"L/2023 Italy/a.jpg", "L/2023 Italy/b.jpg", "L/c.jpg"}},
      {"library folder renamed inside its parent", {"L/2023", "L"}, {"L/2023/a.jpg", "L/2023/b.jpg"},
       mv("L/2023", "L/2023 Italy"), {{"L/2023/a.jpg", "L/2023 Italy/a.jpg"}, {"L/2023/b.jpg", "L/2023 Italy/b.jpg"}},
       {"L/2023 Italy/a.jpg", "L/2023 Italy/b.jpg"}},
      {"file renamed", {"L"}, {"L/a.jpg"}, mv("L/a.jpg", "L/best.jpg"), {{"L/a.jpg", "L/best.jpg"}}, {"L/best.jpg"}},
      {"photo moved to a folder scanned later", {"B", "A"}, {"A/a.jpg", "B/b.jpg"}, mv("A/a.jpg", "B/a.jpg"),
       {{"A/a.jpg", "B/a.jpg"}}, {"B/a.jpg", "B/b.jpg"}},
      {"photo moved to a folder scanned earlier", {"A", "B"}, {"A/a.jpg", "B/b.jpg"}, mv("A/a.jpg", "B/a.jpg"),
       {{"A/a.jpg", "B/a.jpg"}}, {"B/a.jpg", "B/b.jpg"}},
      {"folder moved to another library folder", {"B", "A"}, {"A/trip/a.jpg", "A/trip/b.jpg"},
       mv("A/trip", "B/trip"), {{"A/trip/a.jpg", "B/trip/a.jpg"}, {"A/trip/b.jpg", "B/trip/b.jpg"}},
       {"B/trip/a.jpg", "B/trip/b.jpg"}},
      // Another inode with the size, time and name kept: a copy to another
      // disk, then the original deleted.
      {"copied with its time, original deleted", {"B", "A"}, {"A/a.jpg"},
       [](const fs::path& d) {
         fs::copy_file(d / "A/a.jpg", d / "B/a.jpg");
         fs::last_write_time(d / "B/a.jpg", fs::last_write_time(d / "A/a.jpg"));
         fs::remove(d / "A/a.jpg");
       },
       {{"A/a.jpg", "B/a.jpg"}}, {"B/a.jpg"}},
  };
  int round = 0;
  for (const auto& c : cases)
    for (Reconcile how : {Reconcile::kRescan, Reconcile::kRestart, Reconcile::kWatcher}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(how));
      const std::string top = "r" + std::to_string(round++);
      const fs::path d = disk.path() / top;
      fs::create_directories(d);
      for (const auto& f : c.folders) fs::create_directories(d / f);
      int seed = 1;
      for (const auto& f : c.files) photo(top + "/" + f, seed++);
      for (const auto& f : c.folders) add(top + "/" + f);
      if (how != Reconcile::kWatcher) stop_watcher();
      auto rel = [&](const std::string& p) { return top + "/" + p; };
      std::map<std::string, std::int64_t> ids;
      std::int64_t rating = 1;
      for (const auto& [from, to] : c.moved) {
        work_on(rel(from), rating++);
        ids[to] = photos().at(rel(from)).id;
      }
      std::set<std::string> want;
      for (const auto& w : c.want) want.insert(rel(w));
      for (const auto& [rel_path, _] : photos())
        if (rel_path.rfind(top + "/", 0) != 0) want.insert(rel_path);
      c.change(d);
      settle(how, want);
      const auto now = photos();
      rating = 1;
      for (const auto& [from, to] : c.moved) {
        expect_work(now, rel(to), rating++);
        EXPECT_EQ(now.at(rel(to)).id, ids[to]) << to;
      }
      stop_watcher();
      for (const auto& f : *db().get_folders()) ASSERT_TRUE(app::remove_folder(s(), app, f.id).ok());
    }
}

// A new file that is not the vanished one stays a new photo, and the row of
// the vanished one goes.
TEST_F(FolderRows, AnotherFileIsANewPhoto) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string appears;
  };
  const std::vector<Case> cases = {
      // Same name, another inode, another size and time.
      {"replaced in another folder by another photo of its name",
       [](const fs::path& d) {
         fs::remove(d / "A/a.jpg");
         test::write_image(d / "B/a.jpg", 16, 16, 3, 9);
       },
       "B/a.jpg"},
      // The inode kept (as a file system gives a freed number again) but
      // the content another.
      {"same inode, another content",
       [](const fs::path& d) {
         fs::rename(d / "A/a.jpg", d / "B/other.jpg");
         test::write_image(d / "new.jpg", 16, 16, 3, 9);
         const auto bytes = test::read_bytes(d / "new.jpg");
         fs::remove(d / "new.jpg");
         test::write_bytes(d / "B/other.jpg", bytes);  // rewrites in place: the inode stays
         test::touch(d / "B/other.jpg", 1000000000);
       },
       "B/other.jpg"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "n" + std::to_string(round++);
    photo(top + "/A/a.jpg", 1);
    fs::create_directories(disk.path() / top / "B");
    add(top + "/B");
    add(top + "/A");
    stop_watcher();
    work_on(top + "/A/a.jpg", 4);
    const std::int64_t old_id = photos().at(top + "/A/a.jpg").id;
    c.change(disk.path() / top);
    ASSERT_TRUE(app::scan_folders(s(), app).ok());
    stop_watcher();
    const auto now = photos();
    EXPECT_EQ(paths(), std::set<std::string>{top + "/" + c.appears});
    const Photo& p = now.at(top + "/" + c.appears);
    EXPECT_NE(p.id, old_id);
    EXPECT_EQ(p.rating, std::nullopt);
    EXPECT_TRUE(p.tags.empty());
    EXPECT_EQ(p.description, "");
    for (const auto& f : *db().get_folders()) ASSERT_TRUE(app::remove_folder(s(), app, f.id).ok());
  }
}

// The same directory under another path is refused, naming the folder it
// duplicates; the same path again is the same folder.
TEST_F(FolderRows, SameDirectoryUnderAnotherPathIsRefused) {
  photo("A/sub/a.jpg", 1);
  const std::int64_t id = add("A");
  fs::create_symlink(disk.path() / "A", disk.path() / "link");
  const std::string named = "This folder is already in the library as " + (disk.path() / "A").string();
  struct Case {
    std::string path;
    std::string error;  // empty: added
  };
  photo("B/inner/b.jpg", 2);
  fs::create_symlink(disk.path() / "A/sub", disk.path() / "sublink");
  fs::create_symlink(disk.path() / "A", disk.path() / "B/inner/to-a");
  const std::vector<Case> cases = {
      {(disk.path() / "link").string(), named},
      {(disk.path() / "A/sub/..").string(), named},
      {(disk.path() / "sublink").string(), "This folder is already in the library inside " + (disk.path() / "A").string()},
      {(disk.path() / "B/inner/to-a/sub").string(),
       "This folder is already in the library inside " + (disk.path() / "A").string()},
      {(disk.path() / "A").string(), ""},
      {(disk.path() / "A/sub").string(), ""},  // nested along its path: allowed
      // A link to that nested folder is that folder, not one inside A.
      {(disk.path() / "sublink").string(), "This folder is already in the library as " + (disk.path() / "A/sub").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = app::add_folder(s(), app, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A library of an earlier build may hold a folder under a linked path: the
  // folder that holds it on disk is refused too.
  photo("D/x/d.jpg", 3);
  fs::create_symlink(disk.path() / "D/x", disk.path() / "dl");
  ASSERT_TRUE(db().add_folder((disk.path() / "dl").string()).ok());
  auto r = app::add_folder(s(), app, (disk.path() / "D").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This folder holds " + (disk.path() / "dl").string() + ", already in the library under another path");
  stop_watcher();
  EXPECT_EQ(db().get_folders()->size(), 3u);
  EXPECT_EQ(photos().count("A/sub/a.jpg"), 1u);
  (void)id;
}

// A link to a photo of the library is not a second photo with a rating of
// its own; a link to a file outside the library is a photo.
TEST_F(FolderRows, LinkedFilesIntoTheLibraryAreNotListedTwice) {
  photo("A/a.jpg", 1);
  photo("B/b.jpg", 2);
  photo("outside/o.jpg", 3);
  fs::create_symlink(disk.path() / "A/a.jpg", disk.path() / "A/same.jpg");
  fs::create_symlink(disk.path() / "A/a.jpg", disk.path() / "B/a-link.jpg");
  fs::create_symlink(disk.path() / "outside/o.jpg", disk.path() / "B/o.jpg");
  add("A");
  add("B");
  stop_watcher();
  EXPECT_EQ(paths(), (std::set<std::string>{"A/a.jpg", "B/b.jpg", "B/o.jpg"}));
}

// Each folder node counts its own photos, letter case kept, those of a
// nested library folder included.
TEST_F(FolderRows, FolderTreeCountsEachFolder) {
  for (int i = 0; i < 3; ++i) photo("L/Trip/" + std::to_string(i) + ".jpg", i + 1);
  for (int i = 0; i < 2; ++i) photo("L/trip/" + std::to_string(i) + ".jpg", i + 10);
  photo("L/trip/inner/x.jpg", 20);
  add("L/trip/inner");
  add("L");
  stop_watcher();
  auto tree = app::get_folder_tree(s());
  ASSERT_TRUE(tree.ok()) << tree.error();
  std::map<std::string, std::uint64_t> counts;
  std::function<void(const Json&)> visit = [&](const Json& n) {
    counts[fs::path(n["path"].get<std::string>()).lexically_relative(disk.path()).string()] =
        n["count"].get<std::uint64_t>();
    for (const auto& k : n["children"]) visit(k);
  };
  for (const auto& root : *tree) visit(root);
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{
                        {"L", 6}, {"L/Trip", 3}, {"L/trip", 3}, {"L/trip/inner", 1}}));
}

}  // namespace
