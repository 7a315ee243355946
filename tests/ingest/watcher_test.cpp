#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "support/fake_app.h"
#include "app/commands/commands.h"
#include "support/removable_disk.h"
#include "support/temp_dir.h"
#include "runtime/background.h"
#include "store/storage_key.h"
#include "ingest/inotify.h"
#include "ingest/mount_table.h"
#include "ingest/not_photos.h"
#include "ingest/scanner.h"
#include "ingest/watcher.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace kavo;
using namespace std::chrono_literals;
using kavo::test::TempDir;

namespace {

constexpr auto kQuiet = 400ms;
constexpr auto kWait = 5000ms;

TEST(MatchFolder, LongestKeyOnWholeComponents) {
  std::vector<std::string> keys = {"/x", "/x/photos", "/y/"};
  struct Case { std::string key; int want; };
  for (const auto& c : std::vector<Case>{{"/x/a.jpg", 0},
                                         {"/x/photos/a.jpg", 1},
                                         {"/x/photos/deep/a.jpg", 1},
                                         {"/x/photos", 1},
                                         {"/x/photos2/a.jpg", 0},
                                         {"/xy/a.jpg", -1},
                                         {"/y/a.jpg", 2},
                                         {"/z", -1}})
    EXPECT_EQ(ingest::match_folder(keys, c.key), c.want) << c.key;
}

// The kernel's escapes in mount points: a card's label often has a space.
TEST(MountTable, MountPointsOfMountinfoLines) {
  const struct {
    const char* line;
    long id;
    const char* point;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw", 36, "/mnt/parent"},
      {"41 28 8:17 / /media/me/MY\\040CARD rw - vfat /dev/sdb1 rw", 41, "/media/me/MY CARD"},
      {"42 28 8:18 / /a\\011b\\134c\\012 rw - ext4 /dev/sdb2 rw", 42, "/a\tb\\c\n"},
      {"43 28 8:19 / /odd\\9x rw - ext4 /dev/sdb3 rw", 43, "/odd\\9x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto m = ingest::parse_mounts(c.line);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->id, c.id);
    EXPECT_EQ(m.begin()->point, c.point);
  }
  EXPECT_EQ(ingest::parse_mounts("1 0 0:1 / / rw - x y rw\n2 1 0:2 / /b rw - x y rw\n").size(), 2u);
}

TEST(RecursiveWatch, ReportsNestedAndNewDirectories) {
  TempDir t;
  fs::create_directories(t.path() / "a" / "b");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto w = ingest::RecursiveWatch::start(t.path().string(), [&](const std::string& p) {
    std::lock_guard g(m);
    seen.push_back(p);
    cv.notify_all();
  });
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ((*w)->watch_count(), 3u);
  auto wait_for = [&](const fs::path& p) {
    std::unique_lock g(m);
    return cv.wait_for(g, kWait, [&] { return std::find(seen.begin(), seen.end(), p.string()) != seen.end(); });
  };
  test::write_bytes(t.path() / "a" / "b" / "deep.jpg", "x");
  EXPECT_TRUE(wait_for(t.path() / "a" / "b" / "deep.jpg"));
  // A directory made with its contents at once: the contents are reported too.
  fs::create_directories(t.path() / "n1" / "n2");
  test::write_bytes(t.path() / "n1" / "n2" / "f.jpg", "x");
  EXPECT_TRUE(wait_for(t.path() / "n1" / "n2" / "f.jpg"));
  test::write_bytes(t.path() / "n1" / "n2" / "later.jpg", "x");
  EXPECT_TRUE(wait_for(t.path() / "n1" / "n2" / "later.jpg"));
  fs::remove_all(t.path() / "a");
  EXPECT_TRUE(wait_for(t.path() / "a"));
  // root, n1, n2
  EXPECT_TRUE(test::wait_until([&] { return (*w)->watch_count() == 3u; }, "the removed folder's watches to go"));

}

// A root missing at start is watched once it appears; the others are watched
// from the start.
TEST(RecursiveWatch, RootMissingAtStartIsWatchedWhenItAppears) {
  TempDir t;
  fs::path here = t.path() / "here", later = t.path() / "later";
  fs::create_directories(here);
  ingest::RecursiveWatch::set_recheck_interval(50ms);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto w = ingest::RecursiveWatch::start(std::vector<std::string>{later.string(), here.string()},
                                         [&](const std::string& p) {
                                           std::lock_guard g(m);
                                           seen.push_back(p);
                                           cv.notify_all();
                                         });
  ingest::RecursiveWatch::set_recheck_interval(ingest::RecursiveWatch::kRecheck);
  ASSERT_TRUE(w.ok()) << w.error();
  auto wait_for = [&](const fs::path& p) {
    std::unique_lock g(m);
    return cv.wait_for(g, kWait, [&] { return std::find(seen.begin(), seen.end(), p.string()) != seen.end(); });
  };
  test::write_bytes(here / "a.jpg", "x");
  EXPECT_TRUE(wait_for(here / "a.jpg"));
  fs::create_directories(later / "sub");
  EXPECT_TRUE(wait_for(later));  // its owner rescans it
  test::write_bytes(later / "sub" / "b.jpg", "x");
  EXPECT_TRUE(wait_for(later / "sub" / "b.jpg"));
}

// After an overflow every root is walked again and handed over.
TEST(RecursiveWatch, QueueOverflowReportsEveryRoot) {
  TempDir t;
  fs::path a = t.path() / "a", b = t.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  auto w = ingest::RecursiveWatch::start(std::vector<std::string>{a.string(), b.string()}, [&](const std::string& p) {
    std::unique_lock g(m);
    seen.push_back(p);
    cv.notify_all();
    cv.wait(g, [&] { return release; });  // hold the reader so the kernel queue fills
  });
  ASSERT_TRUE(w.ok()) << w.error();
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long max_events = 16384;
  limit >> max_events;
  if (max_events > 200000) GTEST_SKIP() << "event queue too large to fill quickly";
  test::write_bytes(a / "first.jpg", "");
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, kWait, [&] { return !seen.empty(); }));
  }
  for (long i = 0; i < max_events / 2 + 100; ++i) test::write_bytes(a / ("f" + std::to_string(i)), "");
  // Its creation is among the events lost: the walk after the overflow
  // watches it.
  fs::create_directories(a / "new");
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock g(m);
    EXPECT_TRUE(cv.wait_for(g, kWait, [&] {
      return std::count(seen.begin(), seen.end(), a.string()) && std::count(seen.begin(), seen.end(), b.string());
    }));
  }
  EXPECT_TRUE(test::wait_until([&] { return (*w)->watch_count() == 3u; }, "the new directory to be watched"));
  test::write_bytes(a / "new" / "x.jpg", "x");
  std::unique_lock g(m);
  EXPECT_TRUE(cv.wait_for(g, kWait, [&] { return std::count(seen.begin(), seen.end(), (a / "new" / "x.jpg").string()); }));
}

// The paths a watch hands over, for tests that wait for one of them.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> paths;
  ingest::RecursiveWatch::Callback callback() {
    return [this](const std::string& p) {
      std::lock_guard g(m);
      paths.push_back(p);
      cv.notify_all();
    };
  }
  bool wait_for(const fs::path& p) {
    std::unique_lock g(m);
    return cv.wait_for(g, kWait, [&] { return std::find(paths.begin(), paths.end(), p.string()) != paths.end(); });
  }
  std::size_t count_with(const std::string& part) {
    std::lock_guard g(m);
    return std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(part) != p.npos; });
  }
};

TEST(RecursiveWatch, NotPhotosAreNeitherWatchedNorReported) {
  TempDir t;
  fs::path root = t.path() / "Home";
  for (const char* d : {"sub", ".hidden", ".Trash-1000/files", "own/thumbs"}) fs::create_directories(root / d);
  ingest::set_private_dirs({(root / "own").string()});
  Seen seen;
  auto w = ingest::RecursiveWatch::start(root.string(), seen.callback());
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ((*w)->watch_count(), 3u);  // Home, sub, .hidden
  fs::create_directories(root / ".Trash");
  test::write_bytes(root / ".Trash" / "gone.jpg", "x");
  test::write_bytes(root / "._a.jpg", "x");
  test::write_bytes(root / "own" / "thumbs" / "t.jpg", "x");
  test::write_bytes(root / "sub" / "ok.jpg", "x");
  ASSERT_TRUE(seen.wait_for(root / "sub" / "ok.jpg"));
  // Events come in order: whatever the others gave has been handed over.
  EXPECT_EQ(seen.count_with("Trash"), 0u);
  EXPECT_EQ(seen.count_with("._a"), 0u);
  EXPECT_EQ(seen.count_with("own"), 0u);
  EXPECT_EQ((*w)->watch_count(), 3u);
  ingest::set_private_dirs({});
}

// A directory moved out of the watched tree takes no watch with it; one
// renamed within is followed under its new name.
TEST(RecursiveWatch, DirectoryMovedOutLosesItsWatches) {
  TempDir t;
  fs::path root = t.path() / "Lib", out = t.path() / "Elsewhere";
  fs::create_directories(root / "away" / "deeper");
  fs::create_directories(root / "old");
  fs::create_directories(out);
  Seen seen;
  auto w = ingest::RecursiveWatch::start(root.string(), seen.callback());
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ((*w)->watch_count(), 4u);
  fs::rename(root / "away", out / "away");
  fs::rename(root / "old", root / "renamed");
  ASSERT_TRUE(test::wait_until([&] { return (*w)->watch_count() == 2u; }, "the moved directory's watches to go"));
  test::write_bytes(out / "away" / "deeper" / "x.jpg", "x");
  test::write_bytes(root / "renamed" / "y.jpg", "x");
  ASSERT_TRUE(seen.wait_for(root / "renamed" / "y.jpg"));
  EXPECT_EQ(seen.count_with("x.jpg"), 0u);
  EXPECT_EQ(seen.count_with("old/y.jpg"), 0u);
}

class Watcher : public ::testing::Test {
 protected:
  TempDir t;
  test::TestState ts = test::make_state(t.path());
  app::State& s = ts.state;
  test::FakeApp& app = test::lasting_fake_app();  // outlives late rescans

  void SetUp() override {
    ingest::set_watch_debounce(kQuiet);
    ingest::RecursiveWatch::set_recheck_interval(100ms);
  }
  void TearDown() override {
    {
      base::MutexLock g(s->watcher->lock);
      s->watcher->watcher.reset();
    }
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
    ingest::set_watch_debounce(ingest::kWatchDebounce);
    ingest::RecursiveWatch::set_recheck_interval(ingest::RecursiveWatch::kRecheck);
  }
  std::int64_t add(const fs::path& p) {
    fs::create_directories(p);
    auto id = s->db->add_folder(p.string());
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  std::size_t files_of(std::int64_t folder) {
    auto m = s->db->get_file_map(folder);
    return m.ok() ? m->size() : 0;
  }
};

TEST_F(Watcher, NewFileIsScannedAfterTheQuietSpell) {
  fs::path root = t.path() / "Lib";
  auto id = add(root);
  // Made beforehand, so that the directories and the file arrive together.
  test::write_image(t.path() / "a.png", 8, 8);
  app::rebuild_watcher(s, app);
  ASSERT_TRUE(test::has_watcher(*s->watcher));
  fs::create_directories(root / "New" / "Deeper");
  fs::rename(t.path() / "a.png", root / "New" / "Deeper" / "a.png");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(app.payloads("scan-complete")[0], Json::array());
  EXPECT_EQ(files_of(id), 1u);
  auto task = ts.rx.try_recv();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->path, (root / "New" / "Deeper" / "a.png").string());
}

TEST_F(Watcher, BurstGivesOneRescan) {
  fs::path root = t.path() / "Burst";
  auto id = add(root);
  app::rebuild_watcher(s, app);
  for (int i = 0; i < 6; ++i) {
    test::write_bytes(root / ("f" + std::to_string(i) + ".jpg"), "x");
    std::this_thread::sleep_for(kQuiet / 4);
  }
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(id), 6u);
  EXPECT_FALSE(app.wait_for("scan-complete", 2, kQuiet * 3));
}

TEST_F(Watcher, SiblingWithPrefixNameRescansTheEnclosingFolder) {
  fs::path outer = t.path() / "x";
  auto outer_id = add(outer);
  auto photos_id = add(outer / "photos");
  fs::create_directories(outer / "photos2");
  app::rebuild_watcher(s, app);
  test::write_bytes(outer / "photos2" / "a.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(outer_id), 1u);
  EXPECT_EQ(files_of(photos_id), 0u);
  // A change inside the inner folder rescans only the inner one.
  app.clear();
  test::write_bytes(outer / "photos" / "b.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_FALSE(app.wait_for("scan-complete", 2, kQuiet * 2));
  EXPECT_EQ(files_of(photos_id), 1u);
}

TEST_F(Watcher, FolderAddedInOtherLetterCaseStillMatches) {
  fs::path root = t.path() / "MiXed";
  fs::create_directories(root);
  auto id = s->db->add_folder(root.string());
  ASSERT_TRUE(id.ok());
  app::rebuild_watcher(s, app);
  test::write_bytes(root / "A.JPG", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(*id), 1u);
}

// One folder missing at start: the others are watched at once, and the
// missing one is scanned and watched when it comes back.
TEST_F(Watcher, FolderMissingAtStartIsWatchedWhenItComesBack) {
  fs::path a = t.path() / "A", b = t.path() / "B";
  auto a_id = add(a);
  auto b_id = add(b);
  fs::remove_all(b);
  app::rebuild_watcher(s, app);
  ASSERT_TRUE(test::has_watcher(*s->watcher));
  EXPECT_FALSE(test::log_lines_with("watcher start failed: " + b.string()).empty());
  test::write_bytes(a / "still.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(a_id), 1u);
  app.clear();
  fs::create_directories(t.path() / "B.new");
  test::write_bytes(t.path() / "B.new" / "back.jpg", "x");
  fs::rename(t.path() / "B.new", b);
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(b_id), 1u);
  app.clear();
  test::write_bytes(b / "later.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(b_id), 2u);
  // Removing the watched root itself: the rescan keeps going without a crash
  // and the folder's rows stay (a missing folder touches nothing).
  app.clear();
  fs::remove_all(a);
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(a_id), 1u);
}

// A disk unplugged while watched: its folder keeps its rows and the user's
// work, the other folders are still watched, and when the disk is back the
// folder is rescanned and watched again.
TEST_F(Watcher, UnpluggedDiskLosesNothingAndComesBackWatched) {
  fs::path healthy = t.path() / "Home", card = t.path() / "Card";
  test::RemovableDisk disk(t.path() / "disk", card);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  test::write_bytes(card / "a.jpg", "a");
  test::write_bytes(card / "b.jpg", "b");
  auto home_id = add(healthy);
  auto card_id = add(card);
  auto first = ingest::scan_folder(*s->db, card_id, card.string());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->changed_ids.size(), 2u);
  ASSERT_TRUE(s->db->set_rating(first->changed_ids[0], 5).ok());
  app::rebuild_watcher(s, app);
  ASSERT_TRUE(test::has_watcher(*s->watcher));

  ASSERT_TRUE(disk.unplug());
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(card_id), 2u);
  auto rated = s->db->get_file_by_id(first->changed_ids[0]);
  ASSERT_TRUE(rated.ok() && *rated);
  EXPECT_EQ((*rated)->rating, 5);

  app.clear();
  test::write_bytes(healthy / "copied.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(home_id), 1u);

  app.clear();
  test::write_bytes(disk.contents() / "while_away.jpg", "x");
  ASSERT_TRUE(disk.plug());
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(card_id), 3u);
  app.clear();
  test::write_bytes(card / "after.jpg", "x");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, kWait));
  EXPECT_EQ(files_of(card_id), 4u);
}

// A folder removed while a rescan of it waits for its quiet spell: the
// rescan still runs at its time (the watcher's schedule outlives the
// watcher), here called as the schedule calls it, and must write no rows
// for the removed folder nor fail on its foreign key.
TEST_F(Watcher, RescanOfARemovedFolderDoesNothing) {
  fs::path root = t.path() / "Gone";
  auto id = add(root);
  test::write_bytes(root / "old.jpg", "x");
  ASSERT_TRUE(ingest::scan_folder(*s->db, id, root.string()).ok());
  test::write_bytes(root / "new.jpg", "y");
  ASSERT_TRUE(app::remove_folder(s, app, id).ok());
  std::vector<ingest::Vanished> vanished;
  auto late = ingest::scan_folder(*s->db, id, root.string(), &vanished);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_TRUE(late->changed_ids.empty());
  EXPECT_TRUE(vanished.empty());
  auto all = s->db->get_all_files_full();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// Watches of paths containing this cannot be added, as when the user's
// watch limit is reached.
std::string g_unwatchable;
int add_watch_failing(int fd, const char* path, std::uint32_t mask) {
  if (std::strstr(path, g_unwatchable.c_str())) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

// A folder not followed live whole is said once, and a photo copied where no
// watch is still arrives at the slower rescan.
TEST_F(Watcher, UnwatchedDirectoryIsSaidOnceAndRescanned) {
  struct Case {
    const char* name;
    const char* unwatchable;  // below the folder
    const char* copied_to;
  } cases[] = {
      {"directories below the folder", "/Lib/deep", "deep/a"},
      {"the folder itself", "/Lib", "."},
  };
  ingest::RecursiveWatch::set_add_watch_for_test(add_watch_failing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    fs::path root = t.path() / c.name / "Lib";
    auto id = add(root);
    fs::create_directories(root / "deep" / "a");
    fs::create_directories(root / "deep" / "b");
    fs::create_directories(root / "ok");
    g_unwatchable = c.unwatchable;
    ingest::RecursiveWatch::set_unwatched_rescan_interval(kQuiet * 2);  // longer than the quiet spell it restarts
    app::rebuild_watcher(s, app);
    ingest::RecursiveWatch::set_unwatched_rescan_interval(ingest::RecursiveWatch::kUnwatchedRescan);
    ASSERT_TRUE(app.wait_for("folder-not-watched", 1, kWait));
    EXPECT_EQ(app.payloads("folder-not-watched")[0], Json(root.string()));
    EXPECT_EQ(*app::get_unwatched_folders(s), Json::array({root.string()}));
    test::write_image(root / c.copied_to / "copied.png", 8, 8);
    EXPECT_TRUE(test::wait_until([&] { return files_of(id) == 1u; }, "the copied photo to be scanned"));
    // Each rescan tried the watches again, and said nothing more.
    EXPECT_EQ(app.count("folder-not-watched"), 1u);
    base::MutexLock g(s->watcher->lock);
    s->watcher->watcher.reset();
    ASSERT_TRUE(s->db->remove_folder(id).ok());
  }
  ingest::RecursiveWatch::set_add_watch_for_test(nullptr);
}

// A folder whose files change all the time (a tethered camera writing the
// same file every second, say) is still rescanned, within the longest wait,
// and the photo deleted in another folder goes from the library meanwhile.
TEST_F(Watcher, BusyFolderIsRescannedAndDelaysNoOtherDeletion) {
  fs::path busy = t.path() / "Busy", calm = t.path() / "Calm";
  auto busy_id = add(busy);
  auto calm_id = add(calm);
  test::write_bytes(calm / "gone.jpg", "x");
  ASSERT_TRUE(ingest::scan_folder(*s->db, calm_id, calm.string()).ok());
  ASSERT_EQ(files_of(calm_id), 1u);
  app::rebuild_watcher(s, app);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      test::write_bytes(busy / "tether.jpg", "frame " + std::to_string(i));
      std::this_thread::sleep_for(kQuiet / 4);  // never quiet for a whole spell
    }
  });
  fs::remove(calm / "gone.jpg");
  test::write_bytes(busy / "new.jpg", "x");
  const bool deleted = test::wait_until([&] { return files_of(calm_id) == 0u; }, "the deleted photo to go");
  const bool scanned = test::wait_until([&] { return files_of(busy_id) == 2u; }, "the busy folder's photos");
  stop = true;
  churn.join();
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(scanned);
}

// The threads of this process now (their ids).
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
  return ids;
}

// Thousands of files copied at once are handled by the watcher's own
// threads and the fixed pools, never by a thread made per change.
TEST_F(Watcher, ThousandsOfFilesCopiedAtOnceMakeAFewThreads) {
  runtime::start();
  fs::path root = t.path() / "Card";
  auto id = add(root);
  fs::path staged = t.path() / "staged";
  fs::create_directories(staged);
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) test::write_bytes(staged / ("IMG_" + std::to_string(i) + ".jpg"), "x");
  app::rebuild_watcher(s, app);
  const std::set<std::string> before = thread_ids();
  std::atomic<bool> stop{false};
  std::set<std::string> made;  // by the sampler only
  std::thread sampler([&] {
    while (!stop) {
      for (const auto& tid : thread_ids())
        if (!before.count(tid)) made.insert(tid);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (const auto& e : fs::directory_iterator(staged)) fs::copy_file(e.path(), root / e.path().filename());
  const bool all = test::wait_until([&] { return files_of(id) == std::size_t(kFiles); }, "every copy scanned");
  stop = true;
  sampler.join();
  EXPECT_TRUE(all);
  // The sampler, the trimmer, an EXIF back-fill pass per rescan (a slow
  // machine copies through a few longest waits); a thread per change made
  // hundreds.
  EXPECT_LE(made.size(), 16u) << "threads before: " << before.size();
}

// Makes an empty file with as few system calls as can be, so that its
// events come faster than any consumer of paths could take them.
void make_empty(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
}

// A flood of new files in one folder loses no change of another, whether
// the kernel's event queue keeps up (then every path passes through the
// watcher) or overflows (then every folder is walked again).
TEST_F(Watcher, FloodInOneFolderLosesNoOtherFolderChange) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queue = 16384;
  limit >> queue;
  struct Case {
    const char* name;
    long files;  // two events each
  } cases[] = {
      {"within the kernel's queue", queue * 2 / 5},
      {"past it", std::max(30000L, queue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path top = t.path() / c.name, flood = top / "Flood", calm = top / "Calm";
    add(flood);
    auto calm_id = add(calm);
    test::write_bytes(top / "a.jpg", "x");
    app::rebuild_watcher(s, app);
    for (long i = 0; i < c.files; ++i) {
      make_empty(flood / ("part" + std::to_string(i) + ".tmp"));
      if (i == c.files / 2) fs::rename(top / "a.jpg", calm / "a.jpg");  // one event
    }
    EXPECT_TRUE(test::wait_until([&] { return files_of(calm_id) == 1u; }, "the other folder's photo"));
  }
}

// The banner says only what a higher watch limit would mend: a directory
// that cannot be read (ext4's lost+found) or that is gone by the time its
// watch is added (renamed twice at once) leaves nothing unfollowed.
TEST_F(Watcher, OnlyLackOfWatchesIsSaid) {
  struct Case {
    const char* name;
    int err;  // the error the watch of Lib/sub gets
    bool said;
  } cases[] = {
      {"watch limit reached", ENOSPC, true},
      {"unreadable directory", EACCES, false},
      {"directory gone meanwhile", ENOENT, false},
      {"no longer a directory", ENOTDIR, false},
  };
  static int g_err = 0;
  ingest::RecursiveWatch::set_add_watch_for_test([](int fd, const char* path, std::uint32_t mask) {
    if (std::strstr(path, "/Lib/sub")) {
      errno = g_err;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    g_err = c.err;
    fs::path root = t.path() / c.name / "Lib";
    auto id = add(root);
    fs::create_directories(root / "sub");
    app::rebuild_watcher(s, app);  // the watches are added before it returns
    EXPECT_EQ(app.count("folder-not-watched"), c.said ? 1u : 0u);
    EXPECT_EQ(*app::get_unwatched_folders(s), c.said ? Json::array({root.string()}) : Json::array());
    base::MutexLock g(s->watcher->lock);
    s->watcher->watcher.reset();
    ASSERT_TRUE(s->db->remove_folder(id).ok());
  }
  ingest::RecursiveWatch::set_add_watch_for_test(nullptr);
}

// Directories made and renamed twice at once, as an unpacking tool or a
// file manager's "new folder" does: each is gone from its first name by
// the time its watch is added, which is no reason for the banner.
TEST_F(Watcher, QuickDoubleRenameIsNotSaid) {
  fs::path root = t.path() / "Lib";
  auto id = add(root);
  app::rebuild_watcher(s, app);
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    fs::create_directory(root / ("new" + n));
    fs::rename(root / ("new" + n), root / ("named" + n));
    fs::rename(root / ("named" + n), root / ("final" + n));
  }
  // Events come in order: once this is scanned, the renames were handled.
  test::write_bytes(root / "final299" / "last.jpg", "x");
  ASSERT_TRUE(test::wait_until([&] { return files_of(id) == 1u; }, "the photo after the renames"));
  EXPECT_EQ(app.count("folder-not-watched"), 0u);
  EXPECT_EQ(*app::get_unwatched_folders(s), Json::array());
}

// A real unreadable directory (root reads every directory: skipped there).
TEST_F(Watcher, UnreadableDirectoryIsNotSaid) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::path root = t.path() / "Disk";
  add(root);
  fs::create_directories(root / "lost+found");
  fs::permissions(root / "lost+found", fs::perms::none);
  app::rebuild_watcher(s, app);
  EXPECT_EQ(app.count("folder-not-watched"), 0u);
  EXPECT_EQ(*app::get_unwatched_folders(s), Json::array());
  fs::permissions(root / "lost+found", fs::perms::owner_all);
}

}  // namespace
