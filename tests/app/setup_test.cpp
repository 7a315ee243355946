#include "app/setup.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "app/app_state.h"
#include "app/migration.h"
#include "app/commands/commands.h"
#include "app/app_dirs.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "runtime/background.h"
#include "support/wait.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace kavo {
namespace {
namespace fs = std::filesystem;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::set_log_max_level(base::LogLevel::Info);
    app.data_dir = tmp.path() / "data" / "app.kavo.photos";
    app.cache_dir = tmp.path() / "cache" / "app.kavo.photos";
  }
  // Each successful setup starts the start-up rescan thread and what it
  // spawns; the process must not exit under them. A rescan emits
  // scan-complete while it still counts as background work.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([&] { return app.count("scan-complete") >= rescans; }, "the start-up rescans"));
    runtime::wait_background_idle(std::chrono::seconds(30));
    base::set_log_max_level(base::LogLevel::Info);
  }

  // The setup hook, counting the start-up rescans it starts.
  auto run_setup() {
    auto r = app::run_setup(app);
    if (r.ok()) ++rescans;
    return r;
  }
  // Lines written by the background work that setup starts, not by setup.
  static bool background_line(const std::string& l) {
    for (const char* p : {"enqueueing ", "exif backfill", "thumb prewarm", "file watcher started"})
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }

  // Lines of target kavo in the order they were written.
  std::vector<std::string> kavo_lines() {
    auto lines = base::log_snapshot(500);
    std::vector<std::string> out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->find("] kavo: ") != std::string::npos) {
        std::string l = it->substr(it->find("] kavo: ") + 8);
        if (!background_line(l)) out.push_back(l);
      }
    return out;
  }
  void store_setting(const char* key, const char* value) {
    auto db = store::Db::open(*app.data_dir / "db.sqlite");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->set_setting(key, value).ok());
  }

  test::TempDir tmp;
  // Setup hands the handle to AI tasks that live for the process (as the
  // shell's handle does), so each test's handle is never destroyed.
  test::FakeApp& app = test::lasting_fake_app();
  std::size_t rescans = 0;
};

TEST_F(Setup, BuildsTheStateInOrder) {
  auto r = run_setup();
  ASSERT_TRUE(r.ok()) << r.error().text;
  const app::AppState& s = **r;
  fs::path data = *app.data_dir;
  EXPECT_TRUE(s.db);
  EXPECT_EQ(s.data_dir, data);
  EXPECT_EQ(s.model_dir, *app.cache_dir / "models");
  EXPECT_TRUE(fs::is_directory(data / "cache" / "thumbnails"));
  EXPECT_TRUE(fs::is_regular_file(data / "db.sqlite"));
  EXPECT_EQ(s.ai_tx.capacity(), 1000u);
  EXPECT_EQ(s.ai_control->generation.load(), 0u);
  {
    base::MutexLock engine(s.engine->lock);
    base::MutexLock status(s.model_status->lock);
    base::ReaderLock tags(s.tag_cache->lock);
    EXPECT_FALSE(s.engine->engine);
    EXPECT_FALSE(s.model_status->status);
    EXPECT_TRUE(s.tag_cache->tags.empty());
  }
  EXPECT_FALSE(s.reject_running->load());
  EXPECT_EQ(app.windows, std::vector<std::string>{""});
  EXPECT_EQ(*s.db->get_setting("embed_version"), "pooler-v1");

  auto lines = kavo_lines();
  std::vector<std::string> expected = {
      "db path " + base::log_quoted((data / "db.sqlite").string()),
      "embedding pipeline changed (pooler-v1) — re-indexing all photos",
      "reject rules changed — resetting cached metrics",
      "model dir: " + base::log_quoted((*app.cache_dir / "models").string()),
      "hw_decode browser args: \"\"",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(Setup, BrowserArgumentsFollowHwDecode) {
  struct Case {
    const char* stored;
    const char* args;
  } cases[] = {
      {"1", "--enable-gpu --ignore-gpu-blocklist --enable-accelerated-video-decode --enable-zero-copy"},
      {"0", "--disable-gpu"},
      {"true", ""},
      {" 1", ""},
  };
  for (const auto& c : cases) {
    store_setting("hw_decode", c.stored);
    app.windows.clear();
    ASSERT_TRUE(run_setup().ok());
    EXPECT_EQ(app.windows, std::vector<std::string>{c.args}) << c.stored;
    EXPECT_EQ(kavo_lines().back(), "hw_decode browser args: " + base::log_quoted(c.args));
  }
  EXPECT_EQ(app::browser_args_for(std::nullopt), "");
}

TEST_F(Setup, StoredDebugOneRestoresInfo) {
  store_setting("debug", "1");
  base::set_log_max_level(base::LogLevel::Error);
  ASSERT_TRUE(run_setup().ok());
  EXPECT_EQ(base::log_max_level(), base::LogLevel::Info);
}

TEST_F(Setup, ModelsGoUnderTheDataDirectoryWithoutACacheDirectory) {
  app.cache_dir.reset();
  auto r = run_setup();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->model_dir, *app.data_dir / "models");
}

TEST_F(Setup, LibraryThatCannotBeOpenedIsFatal) {
  fs::create_directories(*app.data_dir / "db.sqlite");  // a directory in its place
  auto r = run_setup();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().fatal);
  EXPECT_EQ(r.error().text.rfind("failed to init db: ", 0), 0u) << r.error().text;
  EXPECT_TRUE(app.windows.empty());
}

// No usable data directory (HOME and XDG_DATA_HOME unset or relative):
// KAVO refuses to start and says why, and writes nothing where it runs.
TEST_F(Setup, NoDataDirectoryRefusesToStart) {
  const fs::path here = fs::current_path();
  fs::current_path(tmp.path());
  app.data_dir.reset();
  app.cache_dir.reset();
  auto r = run_setup();
  fs::current_path(here);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().fatal);
  EXPECT_NE(r.error().text.find("no folder for the photo library"), std::string::npos) << r.error().text;
  EXPECT_FALSE(fs::exists(tmp.path() / "db.sqlite"));
  EXPECT_FALSE(fs::exists(tmp.path() / "cache"));
  EXPECT_TRUE(app.windows.empty());
}

TEST_F(Setup, WindowFailureEndsSetupThroughTheShell) {
  app.window_result = Err("no display");
  auto r = run_setup();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().fatal);
  EXPECT_EQ(r.error().text, "no display");
  // The thin wrapper hands the same text to the shell.
  auto wrapped = app::setup_app(app);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error(), "no display");
}

// The home folder added whole: the desktop trash, a Mac's companion files and
// KAVO's own directories under it are no photos; other hidden folders are.
TEST_F(Setup, HomeFolderListsNeitherTrashNorKavosOwnFiles) {
  fs::path home = tmp.path() / "home";
  app.data_dir = home / ".local" / "share" / app::kAppIdentifier;
  app.cache_dir = home / ".cache" / app::kAppIdentifier;
  for (const char* p : {"Pictures/a.jpg", "Pictures/._a.jpg", ".hidden/b.jpg", "Trash/c.jpg",
                        ".Trash-1000/files/d.jpg", ".Trash/e.jpg", ".local/share/Trash/files/f.jpg",
                        ".local/share/com.kavo.photos/cache/thumbnails/g.jpg",
                        ".local/share/app.kavo.photos/cache/thumbnails/h.jpg", ".cache/app.kavo.photos/i.jpg"})
  {
    fs::create_directories((home / p).parent_path());
    std::ofstream(home / p) << "x";  // listing needs no decodable image
  }
  auto r = run_setup();
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto added = app::add_folder(*r, app, home.string());
  ASSERT_TRUE(added.ok()) << added.error();
  std::vector<std::string> listed;
  for (const auto& [key, _] : *(*r)->db->get_file_map(added->get<std::int64_t>()))
    listed.push_back(fs::relative(key, home).string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".hidden/b.jpg", "Pictures/a.jpg", "Trash/c.jpg"}));
  {
    base::MutexLock g((*r)->watcher->lock);
    (*r)->watcher->watcher.reset();
  }
}

// The earlier library reaches the user through starts as they happen: a start
// whose copy fails leaves no library of its own (an empty one would end
// every later migration), and the start after the fault is gone moves it.
TEST_F(Setup, EarlierLibraryArrivesAtTheStartAfterAFailedCopy) {
  struct Case {
    const char* name;
    const char* blocked;  // an entry of the earlier directory made a directory, so its copy fails
    bool first_start_ok;  // only the shared-memory file may fail: SQLite rebuilds it
    bool crash_left_part;  // a partial copy of an earlier, crashed process lies in the data directory
  } cases[] = {
      {"the library fails", "db.sqlite", false, false},
      {"its log fails", "db.sqlite-wal", false, false},
      {"the shared-memory file fails", "db.sqlite-shm", true, false},
      {"a crash mid-copy", nullptr, true, true},
  };
  for (const auto& c : cases) [&] {  // an ASSERT ends one case only
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    app.data_dir = root / app::kAppIdentifier;
    fs::path earlier = root / app::kEarlierAppIdentifier;
    auto make_earlier = [&] {
      auto db = store::Db::open(earlier / "db.sqlite");
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_TRUE((*db)->set_setting("language", "en-US").ok());
    };
    fs::path part = *app.data_dir / ".db.sqlite.kavo-part-0-0";
    if (c.crash_left_part) {
      pid_t gone = ::fork();
      if (gone == 0) ::_exit(0);
      ::waitpid(gone, nullptr, 0);
      part = *app.data_dir / (".db.sqlite.kavo-part-" + std::to_string(gone) + "-0");
      fs::create_directories(*app.data_dir);
      std::ofstream(part) << "half a library";
    }
    if (c.blocked && std::string_view(c.blocked) == "db.sqlite") {
      fs::create_directories(earlier / "db.sqlite");
    } else {
      make_earlier();
      if (c.blocked) fs::create_directories(earlier / c.blocked);
    }

    auto first = run_setup();
    ASSERT_EQ(first.ok(), c.first_start_ok) << (first.ok() ? "" : first.error().text);
    if (!first.ok()) {
      EXPECT_TRUE(first.error().fatal);  // told in the start-up dialog
      EXPECT_NE(first.error().text.find("tried again at the next start"), std::string::npos) << first.error().text;
      EXPECT_FALSE(fs::exists(*app.data_dir / "db.sqlite"));
      // The user frees the entry; the next start moves the library.
      fs::remove_all(earlier / c.blocked);
      if (std::string_view(c.blocked) == "db.sqlite") make_earlier();
      first = run_setup();
      ASSERT_TRUE(first.ok()) << first.error().text;
    }
    auto language = (*first)->db->get_setting("language");
    ASSERT_TRUE(language.ok());
    EXPECT_EQ(*language, std::optional<std::string>("en-US"));
    EXPECT_FALSE(fs::exists(part));
  }();
}

// The earlier library moved onto a disk too full for it: the start stops
// with the reason and leaves no library (an empty one would end the
// migration), and once there is room the next start moves it whole.
TEST_F(Setup, EarlierLibraryOntoAFullDiskArrivesOnceThereIsRoom) {
  fs::path root = tmp.path() / "full";
  app.data_dir = root / app::kAppIdentifier;
  fs::path earlier = root / app::kEarlierAppIdentifier;
  {
    auto db = store::Db::open(earlier / "db.sqlite");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE((*db)->set_setting("language", "en-US").ok());
    ASSERT_TRUE((*db)->set_setting("padding", std::string(512 * 1024, 'p')).ok());
  }
  fs::create_directories(*app.data_dir);
  if (::mount("kavo-test-full", app.data_dir->c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  auto first = run_setup();
  ::umount2(app.data_dir->c_str(), MNT_DETACH);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().fatal);
  EXPECT_NE(first.error().text.find("could not be moved (copy of db.sqlite failed: the disk is full"),
            std::string::npos)
      << first.error().text;

  ASSERT_EQ(::mount("kavo-test-room", app.data_dir->c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  auto second = run_setup();
  ASSERT_TRUE(second.ok()) << second.error().text;
  auto language = (*second)->db->get_setting("language");
  ASSERT_TRUE(language.ok());
  EXPECT_EQ(*language, std::optional<std::string>("en-US"));
  {
    base::MutexLock g((*second)->watcher->lock);
    (*second)->watcher->watcher.reset();
  }
  EXPECT_TRUE(test::wait_until([&] { return app.count("scan-complete") >= rescans; }, "the start-up rescan"));
  runtime::wait_background_idle(std::chrono::seconds(30));
  (*second)->db.reset();
  ::umount2(app.data_dir->c_str(), MNT_DETACH);
}

// A shell whose start-up dialog writes its reason to standard error.
class DialogApp : public test::FakeApp {
 public:
  void show_fatal_error(const std::string& reason, const std::string& library) override {
    std::fprintf(stderr, "dialog: %s\n", reason.c_str());
  }
};

// A migration that fails is shown in the start-up dialog with its reason,
// not only written to standard error, and ends the start before an empty
// library is made.
TEST(SetupExit, FailedMigrationIsShownInTheDialog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  EXPECT_EXIT(
      {
        DialogApp app;
        app.data_dir = tmp.path() / app::kAppIdentifier;
        fs::create_directories(tmp.path() / app::kEarlierAppIdentifier / "db.sqlite");  // cannot be copied
        (void)app::setup_app(app);
      },
      ::testing::ExitedWithCode(101), "dialog: the earlier library could not be moved .copy of db.sqlite failed");
}

TEST(SetupExit, FatalFailureStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  EXPECT_EXIT(
      {
        test::FakeApp app;
        app.data_dir = tmp.path();
        fs::create_directories(tmp.path() / "db.sqlite");
        (void)app::setup_app(app);
      },
      ::testing::ExitedWithCode(101), "failed to init db");
}

}  // namespace
}  // namespace kavo
