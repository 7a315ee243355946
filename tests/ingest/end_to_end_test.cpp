// The ingest commands as the page calls them, through the dispatcher.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "support/fake_app.h"
#include "app/dispatcher.h"
#include "support/answer.h"
#include "support/temp_dir.h"
#include "runtime/background.h"
#include "ingest/watcher.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace kavo;
using namespace std::chrono_literals;
using kavo::test::TempDir;

namespace {

// Runs commands against a fresh state and temporary directory per test. Commands go in by name
// through call() or ok() and their answers come back as Json, while events the commands emit are
// counted in the app.
class EndToEnd : public ::testing::Test {
 protected:
  TempDir t;
  // Declared after t because make_state needs its path; members are destroyed in reverse, so the
  // state goes before its directory does.
  test::TestState ts = test::make_state(t.path());
  test::FakeApp& app = test::lasting_fake_app();

  void SetUp() override { ingest::set_watch_debounce(200ms); }
  // The watcher is dropped first, under its lock, so that file events cannot start more work while
  // the background queue drains. The normal debounce comes back last.
  void TearDown() override {
    {
      base::MutexLock g(ts.state->watcher->lock);
      ts.state->watcher->watcher.reset();
    }
    EXPECT_TRUE(runtime::wait_background_idle(20s));
    ingest::set_watch_debounce(ingest::kWatchDebounce);
  }
  // Turns the dispatcher's callback into a blocking call. The promise is shared with the callback,
  // so an answer that comes after the 60 s limit still has a live promise to set.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    auto p = std::make_shared<std::promise<Result<Json>>>();
    auto f = p->get_future();
    bool known = app::dispatch_command(ts.state, app, name, args, [p](Result<app::Answer> r) { p->set_value(test::answer_json(std::move(r))); });
    EXPECT_TRUE(known) << name;
    if (f.wait_for(60s) != std::future_status::ready) return Err("no answer");
    return f.get();
  }
  // A failed command is recorded but does not end the test; the caller then gets a null Json.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
};

TEST_F(EndToEnd, AddFolderThenEverythingThePageAsks) {
  fs::path lib = t.path() / "Holiday";
  fs::create_directories(lib / "day1");
  test::write_image(lib / "day1" / "a.jpg", 1200, 800, 3, 5);
  // The explicit length of 15 keeps the closing NUL: 14 characters of text plus one. The focal
  // length 501/10 reads back as 50.1 below.
  test::write_exif(lib / "day1" / "a.jpg", {.lens_raw = std::string("Kit Zoom 18-55\0", 15), .focal = {{501, 10}}});
  fs::copy_file(lib / "day1" / "a.jpg", lib / "copy.jpg");
  // A maker of its own makes the copy differ from a.jpg in its bytes but not in its picture, so
  // find_duplicates must pair them by what they show.
  test::write_exif(lib / "copy.jpg", {.make = "Other maker"});
  test::write_flat(lib / "white.png", 200, 100, 255);
  test::write_bytes(lib / "phone.heic", "not decodable");

  Json id = ok("add_folder", {{"path", lib.string()}});
  ASSERT_TRUE(id.is_number_integer());
  Json photos = ok("get_photos", {{"folderId", id}});
  ASSERT_EQ(photos.size(), 4u);

  // Lens and focal length arrive with the back-fill.
  Json with_lens;
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& p : ok("get_photos", {{"folderId", id}}))
          if (p["filename"] == "a.jpg" && p.contains("lens")) with_lens = p;
        return !with_lens.is_null();
      },
      "a.jpg's lens from the back-fill"));
  EXPECT_EQ(with_lens["lens"], "Kit Zoom 18-55");
  EXPECT_DOUBLE_EQ(with_lens["focal_length"].get<double>(), 50.1);

  // Each thumbnail's path and inode, kept to tell after clear_cache whether a file at the same
  // path is the old one or a new one.
  std::vector<std::pair<std::string, ino_t>> thumbs;
  for (const auto& p : photos) {
    Json thumb = ok("get_thumbnail", {{"path", p["path"]}});
    if (p["filename"] == "phone.heic") {
      // A file that cannot be decoded is still listed as a photo; its thumbnail is answered with
      // an empty string, not an error.
      EXPECT_EQ(thumb, "");
      continue;
    }
    struct stat st;
    ASSERT_EQ(::stat(thumb.get<std::string>().c_str(), &st), 0) << p["filename"];
    thumbs.emplace_back(thumb.get<std::string>(), st.st_ino);
  }

  EXPECT_EQ(ok("compute_reject_metrics"), Json(nullptr));
  EXPECT_EQ(app.count("reject-analysis-complete"), 1u);
  for (const auto& p : ok("get_photos", {{"folderId", id}})) {
    EXPECT_EQ(p["overexposed"], p["filename"] == "white.png" ? 1 : 0) << p["filename"];
    EXPECT_FALSE(p.contains("eyes_closed"));
  }

  // The finder digests existing thumbnails, so this relies on the get_thumbnail calls above. A
  // null scope means the whole library.
  Json groups = ok("find_duplicates", {{"scope", nullptr}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(ok("find_duplicates", {{"scope", {{"folder_id", id}, {"path", lib.string()}}}}), groups);
  // A scope may also be an array of id and path. day1 holds a.jpg alone, its twin being one level
  // up, so no group is left.
  EXPECT_EQ(ok("find_duplicates", {{"scope", Json::array({id, (lib / "day1").string()})}}), Json::array());
  auto bad = call("find_duplicates", {{"scope", {{"path", lib.string()}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("missing field `folder_id`"), std::string::npos) << bad.error();

  Json tree = ok("get_folder_tree");
  ASSERT_EQ(tree.size(), 1u);
  // A folder's count includes its subdirectories: three files at the top and one in day1.
  EXPECT_EQ(tree[0]["count"], 4);
  EXPECT_EQ(tree[0]["children"][0]["name"], "day1");
  EXPECT_EQ(tree[0]["children"][0]["count"], 1);

  // The library follows the disk.
  app.clear();
  // Earlier events were cleared first, so the one awaited here can only follow this removal.
  fs::remove(lib / "copy.jpg");
  ASSERT_TRUE(app.wait_for("scan-complete", 1, 5s));
  EXPECT_EQ(ok("get_photos", {{"folderId", id}}).size(), 3u);

  Json scan = ok("scan_folders");
  // The watcher has already taken in the removal, so a scan by hand finds nothing more to change.
  EXPECT_EQ(scan, Json::array({Json::array({id, 0, 0})}));
  EXPECT_EQ(ok("process_file", {{"fileId", photos[0]["id"]}}), Json(nullptr));
  EXPECT_EQ(ok("clear_cache"), Json(nullptr));
  // The prewarm may still be making thumbnails: one it writes after the
  // clear is a new file, never one of those from before.
  for (const auto& [thumb, ino] : thumbs) {
    struct stat st;
    if (::stat(thumb.c_str(), &st) == 0) {
      EXPECT_NE(st.st_ino, ino) << thumb << " outlived the clear";
    }
  }

  EXPECT_EQ(ok("remove_folder", {{"id", id}}), Json(nullptr));
  EXPECT_TRUE(ok("get_photos", Json::object()).empty());
  EXPECT_EQ(ts.state->ai_control->generation.load(), 1u);
  EXPECT_TRUE(fs::exists(lib / "white.png"));  // files on disk stay
}

}  // namespace
