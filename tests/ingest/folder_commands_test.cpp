#include <gtest/gtest.h>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "support/fake_app.h"
#include "app/commands/commands.h"
#include "support/temp_dir.h"
#include "runtime/background.h"
#include "support/wait.h"
#include "ingest/queue_ai_tasks.h"
#include "store/storage_key.h"

#include <algorithm>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;

namespace {

class FolderCommands : public ::testing::Test {
 protected:
  TempDir t;
  test::TestState ts = test::make_state(t.path());
  app::State& s = ts.state;
  // Background work started by the commands may outlive the test.
  test::FakeApp& app = test::lasting_fake_app();

  void TearDown() override {
    base::MutexLock g(s->watcher->lock);
    s->watcher->watcher.reset();
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
  }
  fs::path folder(const std::string& name, int files) {
    fs::path p = t.path() / name;
    fs::create_directories(p);
    for (int i = 0; i < files; ++i) test::write_image(p / ("img" + std::to_string(i) + ".png"), 8, 8, 3, i + 1);
    return p;
  }
  std::vector<ai::AITask> drain() {
    std::vector<ai::AITask> out;
    while (auto task = ts.rx.try_recv()) out.push_back(std::move(*task));
    return out;
  }
};

TEST_F(FolderCommands, AddFolderScansQueuesAndIsIdempotent) {
  fs::path p = folder("A", 3);
  auto id = app::add_folder(s, app, p.string());
  ASSERT_TRUE(id.ok()) << id.error();
  auto photos = s->db->get_photos(id->get<std::int64_t>());
  ASSERT_TRUE(photos.ok());
  EXPECT_EQ(photos->size(), 3u);  // answered only after the scan
  auto tasks = drain();
  ASSERT_EQ(tasks.size(), 3u);
  for (auto& task : tasks) {
    EXPECT_FALSE(task.tag);
    EXPECT_FALSE(task.tags);
    EXPECT_EQ(task.generation, 0u);
    EXPECT_EQ(fs::path(task.path).parent_path(), p);
  }
  EXPECT_TRUE(test::has_watcher(*s->watcher));
  // Adding again: same id, only changes queued.
  test::write_image(p / "new.png", 8, 8);
  auto again = app::add_folder(s, app, p.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(FolderCommands, AddFolderRefusesFilesAndMissingPaths) {
  fs::path f = t.path() / "file.jpg";
  test::write_bytes(f, "x");
  for (auto p : {f, t.path() / "missing"}) {
    auto r = app::add_folder(s, app, p.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Path does not exist or not a directory");
  }
}

// The queueing step reads the paths of many ids at once: each task must
// still carry its own id's display path, in the order of the ids (which
// need not be the store's), past the reads' chunks; ids without a row are
// passed over, and a queue that fills takes the first ones and drops the rest.
TEST(QueueAiTasks, EachTaskCarriesItsOwnPathInIdOrder) {
  TempDir t;
  auto db = *store::Db::open(t.path() / "db.sqlite");
  const auto folder = *db->add_folder("/Photos");
  std::vector<store::FileUpsert> rows;
  for (int i = 0; i < 2500; ++i) {
    const std::string p = "/Photos/D" + std::to_string(i % 7) + "/Img" + std::to_string(i) + ".jpg";
    rows.push_back({store::normalize_storage_path(p), p, "Img" + std::to_string(i) + ".jpg", 1, 1});
  }
  const auto written = db->upsert_files(folder, rows);
  ASSERT_FALSE(written.error);
  std::map<std::int64_t, std::string> path_of;
  for (std::size_t i = 0; i < rows.size(); ++i) path_of[written.ids[i]] = rows[i].display_path;
  // In an order of no rule, with a deleted row and an id of none.
  std::vector<std::int64_t> ids = written.ids;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(40));
  ASSERT_TRUE(db->delete_file(ids[1500]).ok());
  path_of.erase(ids[1500]);
  ids.insert(ids.begin() + 700, 999999);
  std::vector<std::int64_t> want;
  for (auto id : ids)
    if (path_of.count(id)) want.push_back(id);
  ASSERT_EQ(want.size(), 2499u);

  struct Case {
    std::size_t capacity;
    std::size_t queued;
  } cases[] = {{3000, 2499}, {1200, 1200}};
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::channel<ai::AITask>(c.capacity);
    EXPECT_EQ(ingest::queue_ai_tasks(*db, tx, ids, 7), c.queued) << c.capacity;
    std::vector<std::int64_t> got;
    while (auto task = rx.try_recv()) {
      EXPECT_EQ(task->path, path_of[task->file_id]) << task->file_id;
      EXPECT_EQ(task->generation, 7u);
      EXPECT_FALSE(task->tag);
      got.push_back(task->file_id);
    }
    EXPECT_EQ(got, std::vector<std::int64_t>(want.begin(), want.begin() + long(c.queued))) << c.capacity;
  }
  auto [tx, rx] = runtime::channel<ai::AITask>(10);
  { auto gone = std::move(rx); }
  EXPECT_EQ(ingest::queue_ai_tasks(*db, tx, ids, 0), 0u);  // a closed queue takes nothing
}

TEST_F(FolderCommands, ScanFoldersReportsInGroupsOfTwo) {
  std::vector<std::int64_t> ids;
  for (const char* n : {"A", "B", "C"}) ids.push_back(*s->db->add_folder(folder(n, 1).string()));
  auto r = app::scan_folders(s, app);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  auto progress = app.payloads("scan-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].size(), 2u);
  EXPECT_EQ(progress[1], *r);
  auto complete = app.payloads("scan-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], *r);
  for (const auto& triple : *r) {
    EXPECT_EQ(triple[1], 1);
    EXPECT_EQ(triple[2], 0);
  }
  // The queueing runs on its own thread.
  EXPECT_TRUE(test::wait_until([&] { return ts.rx.len() >= 3; }, "three queued AI tasks"));
  EXPECT_EQ(drain().size(), 3u);
}

TEST_F(FolderCommands, ScanFoldersWithoutFolders) {
  auto r = app::scan_folders(s, app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(app.count("scan-progress"), 0u);
  EXPECT_EQ(app.payloads("scan-complete"), std::vector<Json>{Json::array()});
}

TEST_F(FolderCommands, RemoveFolderBumpsGenerationAndEmptiesWatcher) {
  fs::path p = folder("A", 1);
  auto id = app::add_folder(s, app, p.string());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(test::has_watcher(*s->watcher));
  ASSERT_TRUE(app::remove_folder(s, app, id->get<std::int64_t>()).ok());
  EXPECT_EQ(s->ai_control->generation.load(), 1u);
  EXPECT_FALSE(test::has_watcher(*s->watcher));
  EXPECT_TRUE(s->db->get_photos(std::nullopt)->empty());
  // An unknown id still bumps.
  ASSERT_TRUE(app::remove_folder(s, app, 4242).ok());
  EXPECT_EQ(s->ai_control->generation.load(), 2u);
  drain();
  ASSERT_TRUE(app::add_folder(s, app, p.string()).ok());
  auto tasks = drain();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].generation, 2u);
}

TEST_F(FolderCommands, ProcessFile) {
  TempDir small_dir;
  auto small = test::make_state(small_dir.path(), 2);
  fs::path p = folder("A", 1);
  auto id = app::add_folder(small.state, app, p.string());
  ASSERT_TRUE(id.ok());
  {
    base::MutexLock g(small.state->watcher->lock);
    small.state->watcher->watcher.reset();
  }
  std::int64_t file_id = small.state->db->get_photos(std::nullopt)->front().id;
  // One task from the scan is waiting; one more fits.
  EXPECT_TRUE(app::process_file(small.state, file_id).ok());
  auto full = app::process_file(small.state, file_id);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "no available capacity");
  auto missing = app::process_file(small.state, 987654);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "file not found");
  { auto gone = std::move(small.rx); }  // the receiver goes: closed
  auto closed = app::process_file(small.state, file_id);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "channel closed");
}

}  // namespace

namespace {

// The back-fill reads lenses and focal lengths after add_folder has answered:
// when it finds any, the page hears that the library changed, so that its
// lists and lens choices are read again.
TEST_F(FolderCommands, ABackfillThatFindsLensesSendsScanComplete) {
  const struct {
    const char* name;
    bool lens;
    std::size_t events;
  } cases[] = {{"lens", true, 1}, {"plain", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeApp& sink = test::lasting_fake_app();
    fs::path p = folder(c.name, 2);
    if (c.lens) test::write_exif(p / "img0.png", {.lens_raw = std::string("Lens Z\0", 7)});
    const std::size_t passes = test::log_lines_with("exif backfill complete").size();
    ASSERT_TRUE(app::add_folder(s, sink, p.string()).ok());
    ASSERT_TRUE(test::wait_until([&] { return test::log_lines_with("exif backfill complete").size() > passes; },
                                 "the back-fill"));
    if (c.events)
      EXPECT_TRUE(test::wait_until([&] { return sink.payloads("scan-complete").size() == c.events; }, "scan-complete"));
    else
      EXPECT_TRUE(sink.payloads("scan-complete").empty());
  }
}

}  // namespace
