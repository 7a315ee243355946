// A photo's marks follow its content, not its name: names swapped and
// renumbered, twins of one name, size and time, a reused inode, photos
// that leave the library and come back, hard links. Every case is judged
// by the content at each row's path (its checksum), never by a name, after
// a full rescan, a restart (the start-up rescan) and the watcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/commands/commands.h"
#include "base/sha256.h"
#include "ingest/scanner.h"
#include "ingest/startup_rescan.h"
#include "ingest/support/fixtures.h"
#include "ingest/support/library_on_disk.h"
#include "ingest/watcher.h"
#include "runtime/background.h"
#include "store/db.h"
#include "store/storage_key.h"
#include "support/fake_app.h"
#include "support/removable_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace kavo;
using namespace std::chrono_literals;
using kavo::test::TempDir;

namespace {

using test::name_of;
using test::Reconcile;

// What the user put on a photo.
struct Marks {
  std::optional<std::int64_t> rating;
  std::string description;
  bool operator==(const Marks&) const = default;
};
std::string show(const Marks& m) { return "(" + (m.rating ? std::to_string(*m.rating) : "-") + ", '" + m.description + "')"; }

class PhotoIdentity : public test::LibraryOnDisk {
 protected:
  // Checksum of a content -> the marks given to it.
  std::map<std::string, Marks> given;

  static std::string sum(const fs::path& p) { return base::sha256_hex(p).value_or(""); }

  void add(const fs::path& dir) {
    auto r = app::add_folder(s(), app, dir.string());
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  // Marks on the photo at `p`, remembered by its content; then the
  // back-fill (which takes fingerprints) is let finish.
  void mark(const fs::path& p, std::int64_t rating) {
    std::optional<std::int64_t> id;
    for (const auto& r : *db().get_all_files_full())
      if (r.path == p.string()) id = r.id;
    ASSERT_TRUE(id) << p;
    const std::string desc = "work on " + p.filename().string();
    ASSERT_TRUE(db().set_rating(*id, rating).ok());
    ASSERT_TRUE(db().update_description(*id, desc).ok());
    given[sum(p)] = {rating, desc};
  }
  void backfilled() {
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::vector<std::int64_t> ids;
          for (const auto& r : *db().get_all_files_full()) ids.push_back(r.id);
          return db().get_fingerprints(ids)->size() == ids.size();
        },
        "every photo's fingerprint"));
  }
  // What is wrong with the library now, "" when nothing: every listed photo
  // carries the marks given to its content or none (for a content never
  // marked, none), each content in `kept` is on one photo with its marks, no
  // marks of a content in `lost` show anywhere, and the listed paths are
  // `want`.
  std::string wrong(const std::set<std::string>& want, const std::set<std::string>& kept,
                    const std::set<std::string>& lost) {
    std::string out;
    std::set<std::string> listed;
    std::map<std::string, int> carrying;
    for (const auto& r : *db().get_all_files_full()) {
      listed.insert(fs::path(r.path).lexically_relative(disk.path()).string());
      const std::string c = sum(r.path);
      const Marks has{r.rating, r.description};
      auto g = given.find(c);
      const Marks should = g == given.end() || lost.count(c) ? Marks{} : g->second;
      // A second copy of a marked content is a photo of its own, unmarked.
      if (has != should && !(has == Marks{} && kept.count(c))) out += r.path + " has " + show(has) + ", its content " + show(should) + "; ";
      if (has != Marks{}) ++carrying[c];
    }
    for (const auto& c : kept)
      if (carrying[c] != 1) out += "a marked content is on " + std::to_string(carrying[c]) + " photos; ";
    if (listed != want) {
      int shown = 0;
      for (const auto& l : listed)
        if (!want.count(l) && shown++ < 5) out += "listed " + l + "; ";
      for (const auto& l : want)
        if (!listed.count(l) && shown++ < 10) out += "not listed " + l + "; ";
    }
    return out;
  }
  // Brings the library in line with the disk in the case's way and checks it.
  void settle(Reconcile how, const std::function<std::string()>& check) {
    ASSERT_NO_FATAL_FAILURE(reconcile(how, [&] { return check().empty(); }, 10s));
    EXPECT_EQ(check(), "");
  }
};

// Bytes of one length: twins of one name, size and time differ only inside.
std::string body(char fill) { return std::string(3000, fill); }

void keep_time(const fs::path& from, const fs::path& to) { fs::last_write_time(to, fs::last_write_time(from)); }

struct Step {
  std::function<void(const fs::path&)> change;
  std::set<std::string> want;  // listed paths after it, below the disk
};
struct Case {
  const char* name;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, char>> files;  // path, content (0: an image)
  std::vector<std::string> marked;                  // rated 1, 2, ... in this order
  std::vector<Step> steps;
  std::vector<std::string> lost;  // marked paths whose marks go to no photo
  bool watched = true;            // also through the watcher
};

TEST_F(PhotoIdentity, MarksFollowTheContent) {
  const auto mv = [](std::string a, std::string b) {
    return [=](const fs::path& d) {
      fs::create_directories((d / b).parent_path());
      fs::rename(d / a, d / b);
    };
  };
  const auto seq = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "L/p%03d.jpg", i);
    return std::string(n);
  };
  std::vector<std::pair<std::string, char>> ten;
  std::vector<std::string> ten_names;
  std::set<std::string> renumbered = {seq(1)};
  for (int i = 1; i <= 10; ++i) ten.push_back({seq(i), 0}), ten_names.push_back(seq(i)), renumbered.insert(seq(i + 1));
  const std::vector<Case> cases = {
      {"names swapped in one folder", {"L"}, {{"L/a.jpg", 0}, {"L/b.jpg", 0}}, {"L/a.jpg", "L/b.jpg"},
       {{[](const fs::path& d) {
           fs::rename(d / "L/a.jpg", d / "L/t.jpg");
           fs::rename(d / "L/b.jpg", d / "L/a.jpg");
           fs::rename(d / "L/t.jpg", d / "L/b.jpg");
         },
         {"L/a.jpg", "L/b.jpg"}}},
       {}},
      {"names swapped across two library folders", {"A", "B"}, {{"A/x.jpg", 0}, {"B/x.jpg", 0}}, {"A/x.jpg", "B/x.jpg"},
       {{[](const fs::path& d) {
           fs::rename(d / "A/x.jpg", d / "t.jpg");
           fs::rename(d / "B/x.jpg", d / "A/x.jpg");
           fs::rename(d / "t.jpg", d / "B/x.jpg");
         },
         {"A/x.jpg", "B/x.jpg"}}},
       {}},
      {"a sequence of 10 renumbered with a new first photo", {"L"}, ten, ten_names,
       {{[&](const fs::path& d) {
           for (int i = 10; i >= 1; --i) fs::rename(d / seq(i), d / seq(i + 1));
           test::write_image(d / seq(1), 8, 8, 3, 99);
         },
         renumbered}},
       {}},
      {"a twin of equal name, size and time appears as the other goes", {"L"},
       {{"L/card1/DSC_0001.JPG", 'a'}}, {"L/card1/DSC_0001.JPG"},
       {{[](const fs::path& d) {
           fs::create_directories(d / "L/card2");
           test::write_bytes(d / "L/card2/DSC_0001.JPG", body('b'));
           keep_time(d / "L/card1/DSC_0001.JPG", d / "L/card2/DSC_0001.JPG");
           fs::remove(d / "L/card1/DSC_0001.JPG");
         },
         {"L/card2/DSC_0001.JPG"}}},
       {}},
      {"twins of equal name, size and time both moved by copy", {"L"},
       {{"L/card1/DSC_0001.JPG", 'a'}, {"L/card2/DSC_0001.JPG", 'b'}},
       {"L/card1/DSC_0001.JPG", "L/card2/DSC_0001.JPG"},
       {{[](const fs::path& d) {
           fs::create_directories(d / "L/one");
           fs::create_directories(d / "L/two");
           fs::copy_file(d / "L/card1/DSC_0001.JPG", d / "L/two/DSC_0001.JPG");
           fs::copy_file(d / "L/card2/DSC_0001.JPG", d / "L/one/DSC_0001.JPG");
           keep_time(d / "L/card1/DSC_0001.JPG", d / "L/two/DSC_0001.JPG");
           keep_time(d / "L/card2/DSC_0001.JPG", d / "L/one/DSC_0001.JPG");
           fs::remove_all(d / "L/card1");
           fs::remove_all(d / "L/card2");
         },
         {"L/one/DSC_0001.JPG", "L/two/DSC_0001.JPG"}}},
       {}},
      {"moved to the trash and restored", {"L"}, {{"L/a.jpg", 0}, {"L/b.jpg", 0}}, {"L/a.jpg"},
       {{mv("L/a.jpg", "Trash/a.jpg"), {"L/b.jpg"}}, {mv("Trash/a.jpg", "L/a.jpg"), {"L/a.jpg", "L/b.jpg"}}},
       {}},
      {"a folder moved out and back", {"L"}, {{"L/trip/a.jpg", 0}, {"L/trip/b.jpg", 0}, {"L/c.jpg", 0}},
       {"L/trip/a.jpg", "L/trip/b.jpg"},
       {{mv("L/trip", "elsewhere/trip"), {"L/c.jpg"}},
        {mv("elsewhere/trip", "L/trip"), {"L/trip/a.jpg", "L/trip/b.jpg", "L/c.jpg"}}},
       {}},
      {"deleted and restored from a backup as rsync -a does", {"L"}, {{"L/a.jpg", 0}, {"L/b.jpg", 0}},
       {"L/a.jpg", "L/b.jpg"},
       {{[](const fs::path& d) {
           fs::create_directories(d / "backup");
           for (const char* n : {"a.jpg", "b.jpg"}) {
             fs::copy_file(d / "L" / n, d / "backup" / n);
             keep_time(d / "L" / n, d / "backup" / n);
             fs::remove(d / "L" / n);
           }
         },
         {}},
        {[](const fs::path& d) {
           for (const char* n : {"b.jpg", "a.jpg"}) {
             fs::copy_file(d / "backup" / n, d / "L" / n);
             keep_time(d / "backup" / n, d / "L" / n);
           }
         },
         {"L/a.jpg", "L/b.jpg"}}},
       {}},
      {"moved as a copy, then the original deleted", {"L"}, {{"L/in/a.jpg", 0}}, {"L/in/a.jpg"},
       {{[](const fs::path& d) {
           fs::create_directories(d / "L/out");
           fs::copy_file(d / "L/in/a.jpg", d / "L/out/a.jpg");
         },
         {"L/in/a.jpg", "L/out/a.jpg"}},
        {[](const fs::path& d) { fs::remove(d / "L/in/a.jpg"); }, {"L/out/a.jpg"}}},
       {}},
      {"hard links are one photo; the marked name deleted", {"L"}, {{"L/a.jpg", 0}}, {"L/a.jpg"},
       {{[](const fs::path& d) { fs::create_hard_link(d / "L/a.jpg", d / "L/b.jpg"); }, {"L/a.jpg"}},
        {[](const fs::path& d) { fs::remove(d / "L/a.jpg"); }, {"L/b.jpg"}}},
       {}},
      {"restored twice, once at its place", {"L"}, {{"L/a.jpg", 0}}, {"L/a.jpg"},
       {{mv("L/a.jpg", "backup/a.jpg"), {}},
        {[](const fs::path& d) {
           fs::create_directories(d / "L/x");
           fs::copy_file(d / "backup/a.jpg", d / "L/x/a.jpg");
           fs::copy_file(d / "backup/a.jpg", d / "L/a.jpg");
         },
         {"L/a.jpg", "L/x/a.jpg"}}},
       {}},
      {"restored twice, neither at its place: the marks go to none", {"L"}, {{"L/a.jpg", 0}}, {"L/a.jpg"},
       {{mv("L/a.jpg", "backup/a.jpg"), {}},
        {[](const fs::path& d) {
           fs::create_directories(d / "L/x");
           fs::create_directories(d / "L/y");
           fs::copy_file(d / "backup/a.jpg", d / "L/x/a.jpg");
           fs::copy_file(d / "backup/a.jpg", d / "L/y/a.jpg");
         },
         {"L/x/a.jpg", "L/y/a.jpg"}}},
       {"L/a.jpg"}},
      // The inode, size and time of the deleted photo are the new file's
      // (ext4 hands a freed inode to the next file): its content is not.
      {"a reused inode for an unrelated file", {"L"}, {{"L/a.jpg", 'a'}}, {"L/a.jpg"},
       {{[this](const fs::path& d) {
           test::write_bytes(d / "L/b.jpg", body('b'));
           keep_time(d / "L/a.jpg", d / "L/b.jpg");
           struct stat st;
           ASSERT_EQ(::stat((d / "L/b.jpg").c_str(), &st), 0);
           for (const auto& r : *db().get_all_files_full()) {
             if (r.path != (d / "L/a.jpg").string()) continue;
             ASSERT_TRUE(db().set_file_identities({{r.id, r.size, r.mtime, std::int64_t(st.st_dev),
                                                    std::int64_t(st.st_ino)}})
                             .ok());
           }
           fs::remove(d / "L/a.jpg");
         },
         {"L/b.jpg"}}},
       {},
       false},
  };
  int round = 0;
  for (const auto& c : cases)
    for (Reconcile how : {Reconcile::kRescan, Reconcile::kRestart, Reconcile::kWatcher}) {
      if (how == Reconcile::kWatcher && !c.watched) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(how));
      const fs::path d = disk.path() / ("r" + std::to_string(round++));
      given.clear();
      for (const auto& f : c.folders) fs::create_directories(d / f);
      int seed = 1;
      for (const auto& [p, fill] : c.files) {
        fs::create_directories((d / p).parent_path());
        if (fill) test::write_bytes(d / p, body(fill));
        else test::write_image(d / p, 8, 8, 3, seed++);
      }
      // Twins share their time.
      for (const auto& [p, fill] : c.files)
        if (fill) keep_time(d / c.files.front().first, d / p);
      for (const auto& f : c.folders) add(d / f);
      std::int64_t rating = 1;
      for (const auto& m : c.marked) mark(d / m, rating++ % 5 + 1);
      backfilled();
      std::set<std::string> kept, lost;
      for (const auto& m : c.marked) kept.insert(sum(d / m));
      for (const auto& l : c.lost) lost.insert(sum(d / l)), kept.erase(sum(d / l));
      if (how != Reconcile::kWatcher) stop_watcher();
      for (std::size_t k = 0; k < c.steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k + 1));
        c.steps[k].change(d);
        std::set<std::string> want;
        for (const auto& w : c.steps[k].want) want.insert(fs::path(d / w).lexically_relative(disk.path()).string());
        // A content that left the library is judged when it is back.
        std::set<std::string> here;
        for (const auto& c2 : kept) {
          bool listed_somewhere = false;
          for (const auto& w : c.steps[k].want) listed_somewhere = listed_somewhere || sum(d / w) == c2;
          if (listed_somewhere) here.insert(c2);
        }
        settle(how, [&] { return wrong(want, here, lost); });
      }
      stop_watcher();
      for (const auto& f : *db().get_folders()) ASSERT_TRUE(app::remove_folder(s(), app, f.id).ok());
    }
}

// Hard links met by a first scan (no rows yet to be judged against) and by
// later scans are one photo; the row follows the file when the name it is
// listed under goes.
TEST_F(PhotoIdentity, HardLinksAreOnePhotoFromTheFirstScan) {
  const fs::path root = disk.path() / "L";
  fs::create_directories(root / "sub");
  test::write_image(root / "a.jpg", 8, 8, 3, 1);
  fs::create_hard_link(root / "a.jpg", root / "sub" / "b.jpg");
  test::write_image(root / "c.jpg", 8, 8, 3, 2);
  const std::int64_t fid = *db().add_folder(root.string());
  auto first = ingest::scan_folder(db(), fid, root.string());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->changed, 2u);
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& r : *db().get_all_files_full()) out.push_back(sum(r.path));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> want = {sum(root / "a.jpg"), sum(root / "c.jpg")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
  ASSERT_TRUE(ingest::scan_folder(db(), fid, root.string()).ok());
  EXPECT_EQ(listed(), want);
}

}  // namespace

namespace {

// A library folder L with a sub-folder L/inner of many photos, some marked.
struct NestedLibrary {
  fs::path root, inner;
  std::vector<fs::path> marked;
};
NestedLibrary nested_photos(const fs::path& top, int inner_files, int outer_files) {
  NestedLibrary n{top / "L", top / "L" / "inner", {}};
  fs::create_directories(n.inner);
  for (int i = 0; i < inner_files; ++i) test::write_bytes(n.inner / ("i" + std::to_string(i) + ".jpg"), "inner " + std::to_string(i));
  for (int i = 0; i < outer_files; ++i) test::write_bytes(n.root / ("o" + std::to_string(i) + ".jpg"), "outer " + std::to_string(i));
  for (int i = 0; i < inner_files; i += inner_files / 5) n.marked.push_back(n.inner / ("i" + std::to_string(i) + ".jpg"));
  return n;
}

}  // namespace

// A library folder nested in another one takes its rows from the outer
// folder with their marks, whatever scan runs meanwhile: a Refresh or the
// watcher's rescan of the outer folder while the inner one is added, or an
// earlier library whose outer folder owns the inner folder's rows.
TEST_F(PhotoIdentity, NestedFoldersNeverDelete) {
  enum class Meanwhile { kRefresh, kWatcher, kEarlierLibrary };
  int round = 0;
  for (Meanwhile m : {Meanwhile::kRefresh, Meanwhile::kWatcher, Meanwhile::kEarlierLibrary}) {
    SCOPED_TRACE(m == Meanwhile::kRefresh ? "refresh" : m == Meanwhile::kWatcher ? "watcher" : "earlier library");
    given.clear();
    const NestedLibrary n = nested_photos(disk.path() / ("n" + std::to_string(round++)), 2000, 200);
    add(n.root);
    std::int64_t rating = 1;
    for (const auto& p : n.marked) mark(p, rating++);
    std::set<std::string> kept;
    for (const auto& [c, _] : given) kept.insert(c);
    auto check = [&] {
      std::set<std::string> want;
      for (const auto& e : fs::recursive_directory_iterator(n.root))
        if (e.is_regular_file()) want.insert(e.path().lexically_relative(disk.path()).string());
      return wrong(want, kept, {});
    };
    if (m == Meanwhile::kEarlierLibrary) {
      // The inner folder's row, its photos still the outer folder's: what an
      // earlier build left. The outer folder's scan comes first.
      stop_watcher();
      const std::int64_t inner_id = *db().add_folder(n.inner.string());
      std::int64_t outer_id = 0;
      for (const auto& f : *db().get_folders())
        if (f.path == n.root.string()) outer_id = f.id;
      auto outer = ingest::scan_folder(db(), outer_id, n.root.string());
      ASSERT_TRUE(outer.ok());
      EXPECT_EQ(check(), "");
      ASSERT_TRUE(ingest::scan_folder(db(), inner_id, n.inner.string()).ok());
      EXPECT_EQ(check(), "");
      restart();
    } else {
      if (m == Meanwhile::kRefresh) stop_watcher();
      std::thread outer([&] {
        if (m == Meanwhile::kRefresh) {
          EXPECT_TRUE(app::scan_folders(s(), app).ok());
        } else {
          test::write_bytes(n.root / "new.jpg", "new");  // the watcher rescans the outer folder
        }
      });
      add(n.inner);
      outer.join();
      if (m == Meanwhile::kWatcher) {
        EXPECT_TRUE(test::wait_until([&] { return check().empty(); }, "the watcher's rescan"));
      }
      stop_watcher();
      EXPECT_EQ(check(), "");
      ASSERT_TRUE(app::scan_folders(s(), app).ok());
      stop_watcher();
    }
    EXPECT_EQ(check(), "");
    for (const auto& f : *db().get_folders()) ASSERT_TRUE(app::remove_folder(s(), app, f.id).ok());
  }
}

// A library folder whose disk comes back at another mount point, or whose
// disk was copied to a new one: adding the new path finds the photos of the
// folder that is away by their paths below it and their content, with
// their marks; the folder away is retired, and nothing is listed twice.
TEST_F(PhotoIdentity, ADiskBackElsewhereKeepsItsMarks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& from, const fs::path& to)> move;
  } cases[] = {
      {"the same disk at another mount point", [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }},
      {"copied to a new disk",
       [](const fs::path& from, const fs::path& to) {
         fs::create_directories(to);
         fs::copy(from, to, fs::copy_options::recursive);
         for (const auto& e : fs::recursive_directory_iterator(from))
           if (e.is_regular_file()) keep_time(e.path(), to / e.path().lexically_relative(from));
         fs::remove_all(from);  // unmounted: the mount point goes with it
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    given.clear();
    const fs::path d = disk.path() / ("m" + std::to_string(round++));
    const fs::path old_mount = d / "media" / "CARD", new_mount = d / "media" / "CARD1";
    fs::create_directories(old_mount / "trip");
    test::write_image(old_mount / "a.jpg", 8, 8, 3, 1);
    test::write_image(old_mount / "trip" / "b.jpg", 8, 8, 3, 2);
    test::write_image(old_mount / "trip" / "c.jpg", 8, 8, 3, 3);
    add(old_mount);
    mark(old_mount / "a.jpg", 4);
    mark(old_mount / "trip" / "b.jpg", 5);
    backfilled();
    std::set<std::string> kept;
    for (const auto& [sum_, _] : given) kept.insert(sum_);
    stop_watcher();
    c.move(old_mount, new_mount);
    ASSERT_TRUE(app::scan_folders(s(), app).ok());  // the old folder is away: its rows stay
    app.clear();
    add(new_mount);
    stop_watcher();
    // The page is told whose photos were found.
    EXPECT_EQ(app.payloads("folder-found"), std::vector<Json>{Json(old_mount.string())});
    const std::set<std::string> want = {fs::path(new_mount / "a.jpg").lexically_relative(disk.path()).string(),
                                        fs::path(new_mount / "trip/b.jpg").lexically_relative(disk.path()).string(),
                                        fs::path(new_mount / "trip/c.jpg").lexically_relative(disk.path()).string()};
    EXPECT_EQ(wrong(want, kept, {}), "");
    auto folders = *db().get_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path, new_mount.string());
    EXPECT_EQ(folders[0].photo_count, 3);
    restart();
    EXPECT_EQ(wrong(want, kept, {}), "");
    for (const auto& f : *db().get_folders()) ASSERT_TRUE(app::remove_folder(s(), app, f.id).ok());
  }
}


// A file system mounted inside a library folder, as a card reader's disk
// mounted on a sub-folder: unmounted, its photos are away (out of every
// list, their marks kept); mounted again while the watcher runs, they are
// picked up with their marks, a photo renamed on the disk meanwhile too.
// Neither is an inotify event: only the mount table tells.
TEST_F(PhotoIdentity, AFileSystemMountedInsideAFolderIsPickedUpWhenItComesBack) {
  const fs::path lib = disk.path() / "Lib", inner = lib / "card";
  test::RemovableDisk card(disk.path() / "store", inner);
  if (!card.ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << card.error();
  test::write_image(lib / "top.jpg", 8, 8, 3, 1);
  fs::create_directories(inner / "trip");
  test::write_image(inner / "a.jpg", 8, 8, 3, 2);
  test::write_image(inner / "trip" / "b.jpg", 8, 8, 3, 3);
  add(lib);
  mark(lib / "top.jpg", 3);
  mark(inner / "a.jpg", 4);
  mark(inner / "trip" / "b.jpg", 5);
  backfilled();
  std::set<std::string> kept;
  for (const auto& [sum_, _] : given) kept.insert(sum_);
  const std::set<std::string> top = {sum(lib / "top.jpg")};

  ASSERT_TRUE(card.unplug());
  EXPECT_TRUE(test::wait_until([&] { return wrong({"Lib/top.jpg"}, top, {}).empty(); }, "the card's photos away",
                               10s));
  EXPECT_EQ(wrong({"Lib/top.jpg"}, top, {}), "");
  fs::rename(card.contents() / "a.jpg", card.contents() / "a2.jpg");

  ASSERT_TRUE(card.plug());
  const std::set<std::string> want = {"Lib/top.jpg", "Lib/card/a2.jpg", "Lib/card/trip/b.jpg"};
  EXPECT_TRUE(test::wait_until([&] { return wrong(want, kept, {}).empty(); }, "the card's photos back", 10s));
  EXPECT_EQ(wrong(want, kept, {}), "");
  stop_watcher();
}

// An earlier library upgraded while its disk was away kept lower-cased
// paths and took no fingerprints; adding the folder again under its real
// path finds those rows by their paths (letter case aside), sizes and times,
// with their marks, and nothing is listed twice.
TEST_F(PhotoIdentity, AnEarlierLibrarysLowerCasedRowsComeBackWithTheirDisk) {
  const fs::path real = disk.path() / "Media" / "Card";
  fs::create_directories(real / "Trip");
  test::write_image(real / "IMG_0001.JPG", 8, 8, 3, 1);
  test::write_image(real / "Trip" / "IMG_0002.JPG", 8, 8, 3, 2);
  auto lower = [](const fs::path& p) {
    std::string s = p.string();
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::int64_t old = *db().add_folder(lower(real));
  std::int64_t rating = 3;
  for (const fs::path& p : {real / "IMG_0001.JPG", real / "Trip" / "IMG_0002.JPG"}) {
    const std::string shown = lower(p);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    auto up = db().upsert_files(old, {{store::normalize_storage_path(shown), shown, p.filename().string(),
                                       std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec)}});
    ASSERT_FALSE(up.error);
    ASSERT_TRUE(db().set_rating(up.ids[0], rating).ok());
    ASSERT_TRUE(db().update_description(up.ids[0], "work on " + p.filename().string()).ok());
    given[sum(p)] = {rating++, "work on " + p.filename().string()};
  }
  std::set<std::string> kept;
  for (const auto& [c, _] : given) kept.insert(c);
  add(real);
  stop_watcher();
  EXPECT_EQ(wrong({"Media/Card/IMG_0001.JPG", "Media/Card/Trip/IMG_0002.JPG"}, kept, {}), "");
  auto folders = *db().get_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, real.string());
}
