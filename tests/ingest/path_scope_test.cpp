// Commands that take the path of a file read only files of a library folder
// or of the thumbnail cache, judged as the asset route judges them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/commands/commands.h"
#include "base/log.h"
#include "base/logbuf.h"
#include "ingest/support/fixtures.h"
#include "runtime/background.h"
#include "app/support/call.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

constexpr const char* kRefused = "not a file of a library folder or of the thumbnail cache";

class PathScope : public ::testing::Test {
 protected:
  test::TempDir t;
  test::TestState ts = test::make_state(t.path());
  app::State& s = ts.state;
  test::FakeApp& app = test::lasting_fake_app();
  fs::path lib = t.path() / "L";
  fs::path outside = t.path() / "outside";

  void SetUp() override {
    fs::create_directories(lib / "sub");
    fs::create_directories(outside);
    test::write_image(lib / "in.jpg", 16, 12, 3, 1);
    test::write_image(outside / "o.jpg", 16, 12, 3, 2);
    fs::create_symlink(outside / "o.jpg", lib / "link.jpg");
    fs::create_directory_symlink(outside, lib / "linked-dir");
    auto id = run("add_folder", {{"path", lib.string()}});
    ASSERT_TRUE(id.ok()) << id.error();
  }
  void TearDown() override {
    {
      base::MutexLock g(s->watcher->lock);
      s->watcher->watcher.reset();
    }
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
  }
  Result<Json> run(const char* name, const Json& args) { return *test::call(s, app, name, args); }
};

TEST_F(PathScope, OutsidePathsAreRefusedByEveryPathCommand) {
  const std::string proc = "/proc/self/root";
  const std::string refused[] = {
      (outside / "o.jpg").string(),                      // directly outside
      (lib / "link.jpg").string(),                       // a link that leads out
      (lib / "linked-dir" / "o.jpg").string(),           // through a linked directory
      (lib / ".." / "outside" / "o.jpg").string(),       // `..` out of the folder
      proc + (outside / "o.jpg").string(),               // the root seen through /proc
      (lib / "sub").string(),                            // a directory, not a file
      (lib / "missing.jpg").string(),
  };
  for (const char* command : {"get_thumbnail", "reveal_in_folder", "set_wallpaper"})
    for (const auto& path : refused) {
      auto r = run(command, {{"path", path}});
      ASSERT_FALSE(r.ok()) << command << " " << path;
      EXPECT_EQ(r.error(), std::string(kRefused) + ": " + path) << command;
    }
}

TEST_F(PathScope, LibraryAndCacheFilesAreAccepted) {
  auto thumb = run("get_thumbnail", {{"path", (lib / "in.jpg").string()}});
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  const std::string cached = thumb->get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(cached)) << cached;
  const std::string accepted[] = {
      (lib / "sub" / ".." / "in.jpg").string(),   // `..` that stays inside
      "/proc/self/root" + (lib / "in.jpg").string(),
      cached,                                     // the thumbnail cache
  };
  for (const auto& path : accepted) {
    auto r = run("get_thumbnail", {{"path", path}});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_TRUE(fs::is_regular_file(r->get<std::string>())) << path;
  }
}

// A file that is not the image its name says: the warning names it, and
// none of its bytes reach the log.
TEST_F(PathScope, NoFileBytesInTheLog) {
  base::log_ring_reset_for_testing();
  base::log_ring_init();
  test::write_bytes(lib / "notes.jpg", "SECRET passphrase: hunter2\n");
  auto r = run("get_thumbnail", {{"path", (lib / "notes.jpg").string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  bool named = false;
  for (const auto& line : base::log_snapshot(500)) {
    if (line.find("notes.jpg") != std::string::npos) named = true;
    // "SE" as text or as the hex digits of its bytes.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("0x53"), std::string::npos) << line;
  }
  EXPECT_TRUE(named);
}

}  // namespace
