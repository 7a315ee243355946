// Folder tree, duplicate groups, exposure flags, prewarm and the start-up
// rescan, on real folders.
#include <gtest/gtest.h>

#include <thread>

#include "store/db.h"
#include "ingest/support/fixtures.h"
#include "support/fake_app.h"
#include "app/commands/commands.h"
#include "ingest/duplicates.h"
#include "ingest/folder_tree.h"
#include "ingest/reject_metrics.h"
#include "ingest/scanner.h"
#include "ingest/startup_rescan.h"
#include "support/temp_dir.h"
#include "runtime/background.h"
#include "ingest/prewarm.h"
#include "media/thumbnail.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace kavo;
using namespace std::chrono_literals;
using kavo::test::TempDir;

namespace {

// Gives each test its own temporary directory and application state, with helpers that work on
// real folders below that directory. The order of the members matters: the state is built from the
// directory's path and `s` refers into `ts`. Destruction runs in reverse, so the state goes before
// the directory it was given.
class Library : public ::testing::Test {
 protected:
  TempDir t;
  test::TestState ts = test::make_state(t.path());
  app::State& s = ts.state;
  test::FakeApp& app = test::lasting_fake_app();

  // GoogleTest calls this before the fixture's members are destroyed, so work still running in the
  // background can finish while the state and the directory exist. More than 20 seconds of it
  // fails the test.
  void TearDown() override { EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20))); }

  // Registers the folder and scans it in the calling thread, so its rows are there on return. It
  // checks with EXPECT because GoogleTest's ASSERT macros need a function that returns void. The
  // order of calls decides the order of row ids, which the duplicates test relies on.
  std::int64_t add_and_scan(const fs::path& p) {
    fs::create_directories(p);
    auto id = s->db->add_folder(p.string());
    EXPECT_TRUE(id.ok());
    auto r = ingest::scan_folder(*s->db, *id, p.string());
    EXPECT_TRUE(r.ok());
    return *id;
  }
};

TEST_F(Library, FolderTreeCountsAndOrders) {
  // Without a registered folder the tree is an empty array, not an error.
  EXPECT_EQ(*app::get_folder_tree(s), Json::array());
  fs::path a = t.path() / "A";
  // The names are picked for their edge cases: upper and lower case, an underscore, a hidden
  // directory, one name that is the prefix of another, and a directory whose only file lies a
  // level deeper.
  for (auto d : {"x", "y", "B", "a", "_c", ".cache", "photos", "photos2", "Caps/Inner"}) fs::create_directories(a / d);
  test::write_bytes(a / "1.jpg", "x");
  test::write_bytes(a / "x" / "2.jpg", "x");
  test::write_bytes(a / ".cache" / "3.jpg", "x");
  test::write_bytes(a / "photos2" / "4.jpg", "x");
  test::write_bytes(a / "Caps" / "Inner" / "5.JPG", "x");
  // Were the link followed, 2.jpg would be counted a second time and the root would show 6 instead
  // of 5.
  fs::create_directory_symlink(a / "x", a / "link");
  auto id = add_and_scan(a);
  auto tree = app::get_folder_tree(s);
  ASSERT_TRUE(tree.ok());
  ASSERT_EQ(tree->size(), 1u);
  const Json& root = (*tree)[0];
  EXPECT_EQ(root["name"], a.string());
  EXPECT_EQ(root["root_id"], id);
  // One file each from the root itself, x, .cache, photos2 and Caps/Inner. The hidden directory's
  // file counts here although .cache is not among the children below.
  EXPECT_EQ(root["count"], 5);
  std::vector<std::string> names;
  std::map<std::string, int> counts;
  for (const auto& c : root["children"]) {
    names.push_back(c["name"]);
    counts[c["name"]] = c["count"];
    EXPECT_EQ(c["path"], (a / c["name"].get<std::string>()).string());
  }
  // Siblings are in byte order: capitals come before '_', and '_' before small letters. An order
  // that ignores case would put "a" before "B". The hidden directory and the link are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Caps", "_c", "a", "photos", "photos2", "x", "y"}));
  EXPECT_EQ(counts["x"], 1);
  EXPECT_EQ(counts["y"], 0);
  // The match must end at a '/': a bare prefix test would also give photos the file in photos2.
  EXPECT_EQ(counts["photos"], 0);
  EXPECT_EQ(counts["photos2"], 1);
  // A node counts everything below it, since the only photo here lies in Caps/Inner.
  EXPECT_EQ(counts["Caps"], 1);
}

// A folder added with a trailing '/': one '/' between a node and its names,
// so counts and scopes meet the scanner's paths.
TEST_F(Library, FolderTreeBelowATrailingSlash) {
  fs::path a = t.path() / "lib";
  fs::create_directories(a / "sub" / "deep");
  test::write_bytes(a / "sub" / "1.jpg", "x");
  test::write_bytes(a / "sub" / "deep" / "2.jpg", "x");
  const std::string root = a.string() + "/";
  auto id = s->db->add_folder(root);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(ingest::scan_folder(*s->db, *id, root).ok());
  auto tree = app::get_folder_tree(s);
  ASSERT_TRUE(tree.ok());
  ASSERT_EQ(tree->size(), 1u);
  const Json& r = (*tree)[0];
  // The root keeps the slash it was registered with, while the child paths below must not show it
  // doubled.
  EXPECT_EQ(r["path"], root);
  EXPECT_EQ(r["count"], 2);
  ASSERT_EQ(r["children"].size(), 1u);
  const Json& sub = r["children"][0];
  EXPECT_EQ(sub["path"], a.string() + "/sub");
  // 1.jpg directly in sub, plus 2.jpg in sub/deep.
  EXPECT_EQ(sub["count"], 2);
  ASSERT_EQ(sub["children"].size(), 1u);
  EXPECT_EQ(sub["children"][0]["path"], a.string() + "/sub/deep");
  EXPECT_EQ(sub["children"][0]["count"], 1);
  // The node's path scopes the grid's rows: it begins every display path below it.
  auto photos = s->db->get_photos(*id);
  ASSERT_TRUE(photos.ok());
  ASSERT_EQ(photos->size(), 2u);
  // rfind with position 0 tests only the start of the string, so this means "begins with".
  for (const auto& f : *photos) EXPECT_EQ(f.path.rfind(sub["path"].get<std::string>() + "/", 0), 0u) << f.path;
}

TEST_F(Library, FolderTreeStopsAtTwelveLevels) {
  fs::path a = t.path() / "D";
  fs::path p = a;
  // Builds a single chain from d0 to d13, two levels more than the tree may show.
  for (int i = 0; i < 14; ++i) p /= "d" + std::to_string(i);
  fs::create_directories(p);
  auto nodes = ingest::scan_dir_tree(a.string(), 0, 1);
  int depth = 0;
  const std::vector<ingest::FolderNode>* level = &nodes;
  // Each directory of the chain has one child at most, so following the first child measures the
  // whole depth.
  while (!level->empty()) {
    ++depth;
    level = &level->front().children;
  }
  // d0 to d11 are returned; d12 and d13 exist on disk but are cut off.
  EXPECT_EQ(depth, 12);
}

TEST_F(Library, DuplicatesGroupIdenticalPictures) {
  fs::path a = t.path() / "a", b = t.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  test::write_image(b / "x.jpg", 500, 300, 3, 7);
  fs::copy_file(b / "x.jpg", a / "y.jpg");
  fs::copy_file(b / "x.jpg", a / "z.jpg");
  // The new EXIF data changes the bytes of z.jpg but not its picture, so a comparison of whole
  // files would miss it. The explicit length 6 keeps the NUL inside the lens string.
  test::write_exif(a / "z.jpg", {.lens_raw = std::string("Other\0", 6), .make = "Someone"});
  test::write_image(a / "other.jpg", 500, 300, 3, 8);
  test::write_image(b / "p.png", 64, 64, 4, 3);
  fs::copy_file(b / "p.png", b / "q.png");
  // Two files with equal bytes that hold no decodable picture: they must not form a third group.
  test::write_bytes(b / "h.heic", "x");
  fs::copy_file(b / "h.heic", b / "i.heic");
  // b is scanned first so that its x.jpg gets a lower id than the copies in a, although a sorts
  // before b by path.
  auto bid = add_and_scan(b);
  auto aid = add_and_scan(a);
  auto groups = ingest::find_duplicates(*s->db, s->data_dir, std::nullopt);
  ASSERT_TRUE(groups.ok()) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  // Ordered by the first member's path; members by id.
  ASSERT_EQ((*groups)[0].size(), 2u);
  // The first members are b/p.png and b/x.jpg, so p.png leads. Ordering by the lowest path in each
  // group would put the other one first, because it contains a/y.jpg.
  EXPECT_EQ(fs::path((*groups)[0][0].path).filename(), "p.png");
  ASSERT_EQ((*groups)[1].size(), 3u);
  EXPECT_EQ((*groups)[1][0].folder_id, bid);
  EXPECT_EQ(fs::path((*groups)[1][0].path).filename(), "x.jpg");
  EXPECT_LT((*groups)[1][1].id, (*groups)[1][2].id);
  // Scope: a folder and a path prefix, byte-wise.
  auto scoped = ingest::find_duplicates(*s->db, s->data_dir, ingest::DupScope{aid, a.string()});
  ASSERT_TRUE(scoped.ok());
  ASSERT_EQ(scoped->size(), 1u);
  // x.jpg lies outside the scope, which leaves y.jpg and z.jpg; two members are still a group.
  EXPECT_EQ((*scoped)[0].size(), 2u);
  // The prefix differs from the real folder only in its capital letter and must match nothing.
  EXPECT_TRUE(ingest::find_duplicates(*s->db, s->data_dir, ingest::DupScope{aid, (t.path() / "A").string()})->empty());
  // An unknown folder id gives an empty result, not an error.
  EXPECT_TRUE(ingest::find_duplicates(*s->db, s->data_dir, ingest::DupScope{9999, ""})->empty());
  auto json = app::find_duplicates(s, std::nullopt);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->size(), 2u);
  EXPECT_TRUE((*json)[0][0].contains("filename"));
}

TEST_F(Library, ExposureFlagsAndEvents) {
  fs::path a = t.path() / "e";
  fs::create_directories(a);
  test::write_flat(a / "white.png", 300, 200, 255);
  test::write_flat(a / "black.png", 300, 200, 0);
  test::write_flat(a / "grey.jpg", 300, 200, 128);
  test::write_bytes(a / "h.heic", "x");
  // These bring the folder to 45 files, enough for two full steps of 20 and a remainder of 5 in
  // the progress events.
  for (int i = 0; i < 41; ++i) test::write_flat(a / ("m" + std::to_string(i) + ".gif"), 8, 8, 100);
  add_and_scan(a);
  ASSERT_TRUE(app::compute_reject_metrics(s, app).ok());
  // The running flag must be down again after a pass, or the next call would return without doing
  // anything.
  EXPECT_FALSE(s->reject_running->load());
  auto progress = app.payloads("reject-analysis-progress");
  std::vector<int> done;
  for (auto& p : progress) {
    done.push_back(p["done"]);
    EXPECT_EQ(p["total"], 45);
  }
  EXPECT_EQ(done, (std::vector<int>{20, 40, 45}));
  EXPECT_EQ(app.payloads("reject-analysis-complete"), std::vector<Json>{Json::object()});
  auto all = s->db->get_all_files_full();
  for (const auto& r : *all) {
    std::string n = fs::path(r.path).filename();
    // Both flags are set even for h.heic, which cannot be decoded. A file left without them would
    // stay due, and the second call below would report progress again.
    ASSERT_TRUE(r.overexposed && r.underexposed) << n;
    EXPECT_EQ(*r.overexposed, n == "white.png") << n;
    EXPECT_EQ(*r.underexposed, n == "black.png") << n;
    EXPECT_FALSE(r.eyes_closed);  // no engine
  }
  // Nothing due: no progress, one completion.
  app.clear();
  ASSERT_TRUE(app::compute_reject_metrics(s, app).ok());
  EXPECT_EQ(app.count("reject-analysis-progress"), 0u);
  EXPECT_EQ(app.count("reject-analysis-complete"), 1u);
  // A call while one runs answers at once.
  s->reject_running->store(true);
  app.clear();
  ASSERT_TRUE(app::compute_reject_metrics(s, app).ok());
  EXPECT_TRUE(app.events().empty());
}

// Files that arrive while the pass runs (an import in progress) are
// analysed by it too, and the total grows with them: done never passes it.
TEST_F(Library, ExposureTotalGrowsWithFilesAddedDuringThePass) {
  fs::path a = t.path() / "grow";
  fs::create_directories(a);
  for (int i = 0; i < 25; ++i) test::write_flat(a / ("a" + std::to_string(i) + ".png"), 8, 8, 100);
  std::int64_t folder = add_and_scan(a);
  // An event sink that acts as the importer: its first progress event adds 60 files while the
  // stage is still running, and it records each progress payload.
  struct Importer : base::EventSink {
    store::Db* db;
    std::int64_t folder;
    fs::path dir;
    std::vector<Json> progress;
    void emit(const std::string& event, const Json& payload) override {
      if (event != "reject-analysis-progress") return;
      // The payload is stored only after this block, so the list is empty on the first event alone
      // and the files are added once.
      if (progress.empty()) {
        for (int i = 0; i < 60; ++i) {
          fs::path p = dir / ("late" + std::to_string(i) + ".png");
          test::write_flat(p, 8, 8, 100);
          ASSERT_FALSE(db->upsert_files(folder, {{p.string(), p.string(), p.filename().string(), 1, 1}}).error);
        }
      }
      progress.push_back(payload);
    }
  } sink;
  sink.db = s->db.get();
  sink.folder = folder;
  sink.dir = a;
  // 25 is the number of files due at the start; the 60 late ones are not announced to the stage.
  ASSERT_TRUE(ingest::run_exposure_stage(s->data_dir, *s->db, sink, 25).ok());
  ASSERT_FALSE(sink.progress.empty());
  for (const auto& p : sink.progress) EXPECT_LE(p["done"].get<int>(), p["total"].get<int>()) << p.dump();
  // 25 files from the start and 60 late ones, all analysed in the same pass.
  EXPECT_EQ(sink.progress.back(), (Json{{"done", 85}, {"total", 85}}));
  EXPECT_EQ(*s->db->count_files_missing_exposure(), 0);
}

TEST(Exposure, ThresholdsOnRealImages) {
  TempDir t;
  // Paints a 100 x 100 picture: `rest` everywhere, then the top rows at 5, then a 10 x 10 square
  // of `lamp` in the middle, which is 1 % of the pixels. It is written to disk and analysed from
  // there.
  auto image = [&](const std::string& name, int dark_rows, int lamp, int rest) {
    std::vector<std::uint8_t> px(100 * 100 * 3, std::uint8_t(rest));
    for (int y = 0; y < dark_rows; ++y)
      for (int x = 0; x < 100; ++x)
        for (int c = 0; c < 3; ++c) px[(y * 100 + x) * 3 + c] = 5;
    // Painted last, but rows 45 to 54 lie below the at most 30 dark rows, so the dark share stays
    // as given.
    for (int y = 45; y < 55; ++y)
      for (int x = 45; x < 55; ++x)
        for (int c = 0; c < 3; ++c) px[(y * 100 + x) * 3 + c] = std::uint8_t(lamp);
    test::write_pixels(t.path() / name, 100, 100, 3, px);
    return ingest::analyze_exposure((t.path() / name).string());
  };
  // Night and dusk differ only in the lamp: their 10s count as dark too, so the brightest pixel
  // decides, 255 against 100. In half.png just 15 % is dark, short of the fifth that is needed.
  struct Case { const char* name; int dark, lamp, rest; bool over, under; };
  for (auto c : {Case{"night.png", 30, 255, 10, false, false},  // 30 % dark, but a lamp at 255
                 Case{"dusk.png", 30, 100, 10, false, true},
                 Case{"half.png", 15, 100, 100, false, false},
                 Case{"white.png", 0, 255, 255, true, false}}) {
    auto e = image(c.name, c.dark, c.lamp, c.rest);
    EXPECT_EQ(e.over, c.over) << c.name;
    EXPECT_EQ(e.under, c.under) << c.name;
  }
  // A file that does not exist is reported as not overexposed instead of failing.
  EXPECT_FALSE(ingest::analyze_exposure((t.path() / "none.jpg").string()).over);
}

// JPEG originals without a cached thumbnail: decoded at full size, then
// scaled to fit 256 x 256, and measured at the rule's exact boundaries.
TEST(Exposure, BoundariesOnAJpegOriginal) {
  TempDir t;
  constexpr int kSide = 256;  // fits the box as it is: no scaling
  struct Case {
    const char* name;
    int count;  // pixels of `value` in reading order; the rest is `rest`
    int value, rest;
    bool over, under;
  };
  // 104 rows (13 blocks of 8) of 256 pixels: 40 % of the picture.
  constexpr int kRows104 = 104 * kSide;
  // A fifth of 65536 pixels is 13107.2, so 13107 falls short and 13108 reaches it. The other cases
  // fill 104 rows, far above a fifth, so that only the value decides; their edge lies on a JPEG
  // block border, which keeps every block flat.
  const Case cases[] = {
      {"bright-13107.jpg", 13107, 255, 128, false, false},  // 13107 / 65536 < 0.2
      {"bright-13108.jpg", 13108, 255, 128, true, false},
      {"dark-13107.jpg", 13107, 0, 128, false, false},
      {"dark-13108.jpg", 13108, 0, 128, false, true},
      {"value-251.jpg", kRows104, 251, 128, false, false},  // bright means above 251
      {"value-252.jpg", kRows104, 252, 128, true, false},
      {"value-19.jpg", kRows104, 19, 128, false, true},  // dark means below 20
      {"value-20.jpg", kRows104, 20, 128, false, false},
      {"brightest-159.jpg", kRows104, 0, 159, false, true},  // brightest below 160
      {"brightest-160.jpg", kRows104, 0, 160, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> px(kSide * kSide, std::uint8_t(c.rest));
    std::fill_n(px.begin(), c.count, std::uint8_t(c.value));
    test::write_grey_jpeg(t.path() / c.name, kSide, kSide, px);
    auto e = ingest::analyze_exposure((t.path() / c.name).string());
    EXPECT_EQ(e.over, c.over) << c.name;
    EXPECT_EQ(e.under, c.under) << c.name;
  }
  // 512 x 512 stripes of two rows at 255 and two at 200: the triangle filter
  // over the full-size pixels gives 241 everywhere on the bright rows (not
  // bright), where a JPEG shrunk on load to 256 x 256 keeps rows near 255.
  std::vector<std::uint8_t> stripes(512 * 512);
  // The rows repeat every four: 255, 255, 200, 200. Halving weighs a bright pair with 0.75 and its
  // neighbours with 0.25, so 0.75 x 255 + 0.25 x 200 = 241, under the 252 that counts as bright.
  for (int y = 0; y < 512; ++y) std::fill_n(stripes.begin() + y * 512, 512, std::uint8_t((y / 2) % 2 ? 200 : 255));
  test::write_grey_jpeg(t.path() / "stripes.jpg", 512, 512, stripes);
  EXPECT_FALSE(ingest::analyze_exposure((t.path() / "stripes.jpg").string()).over);
}

TEST_F(Library, EyesStageUsesTheDotProduct) {
  fs::path a = t.path() / "eyes";
  fs::create_directories(a);
  for (auto n : {"open.jpg", "closed.jpg"}) test::write_bytes(a / n, "x");
  add_and_scan(a);
  auto all = s->db->get_all_files_full();
  for (const auto& r : *all) {
    bool closed = fs::path(r.path).filename() == "closed.jpg";
    // Against {0.2, 0.1} the closed one scores 0.5 x 0.2 + 0.5 x 0.1 = 0.15 and the open one 0.1 x
    // 0.2 = 0.02. The large third number has no partner in the shorter vector and must not lift
    // the score.
    ASSERT_TRUE(s->db->update_embedding(r.id, closed ? std::vector<float>{0.5f, 0.5f} : std::vector<float>{0.1f, 0.0f, 9.0f}).ok());
    ASSERT_TRUE(s->db->set_ai_processed(r.id, 3).ok());
  }
  ASSERT_TRUE(ingest::run_eyes_stage(*s->db, {0.2f, 0.1f}).ok());
  for (const auto& r : *s->db->get_all_files_full()) {
    ASSERT_TRUE(r.eyes_closed);
    EXPECT_EQ(*r.eyes_closed, fs::path(r.path).filename() == "closed.jpg");  // 0.15 > 0.11; 0.02
  }
}

TEST_F(Library, ThumbnailOrOriginalFollowsTheModificationTime) {
  fs::path p = t.path() / "t.jpg";
  test::write_image(p, 50, 50);
  // A fixed time makes the later change certain; two writes in quick succession could carry the
  // same time.
  test::touch(p, 1700000000);
  fs::path dir = media::thumbnail_dir(t.path());
  // Nothing is cached yet, so the original's own path comes back.
  EXPECT_EQ(ingest::thumbnail_or_original(dir, p.string()), p.string());
  auto thumb = media::get_thumbnail_for(t.path(), p.string());
  EXPECT_EQ(ingest::thumbnail_or_original(dir, p.string()), *thumb);
  // Only the time moves, the picture stays the same; that alone makes the cached thumbnail stale.
  test::touch(p, 1700000009);
  EXPECT_EQ(ingest::thumbnail_or_original(dir, p.string()), p.string());
}

TEST_F(Library, PrewarmMakesMissingThumbnails) {
  fs::path a = t.path() / "pw";
  fs::create_directories(a);
  for (int i = 0; i < 5; ++i) test::write_image(a / ("p" + std::to_string(i) + ".png"), 40, 30, 3, i);
  // Cannot be decoded: it is counted among the files to prewarm but must leave no thumbnail and
  // not stop the others.
  test::write_bytes(a / "bad.heic", "x");
  add_and_scan(a);
  ingest::spawn_thumb_prewarm(t.path(), s->db);
  fs::path dir = media::thumbnail_dir(t.path());
  // The directory may not exist yet when polling starts; the error code turns that into a count of
  // 0 instead of an exception.
  auto count = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  // The prewarm runs in the background, so the test has to poll for its result.
  EXPECT_TRUE(test::wait_until([&] { return count() >= 5; }, "five prewarmed thumbnails"));
  EXPECT_EQ(count(), 5u);
  for (int i = 0; i < 5; ++i) {
    std::string src = (a / ("p" + std::to_string(i) + ".png")).string();
    // The expected name is derived from the source path and the file's current stamp, so this
    // shows that each thumbnail is found under its own source.
    EXPECT_EQ(*media::get_thumbnail_for(t.path(), src), media::thumbnail_path(dir, src, *media::file_stamp(src)).string());
  }
  EXPECT_FALSE(test::log_lines_with("thumb prewarm: 6 files").empty());
}

TEST_F(Library, StartupRescanScansQueuesAndEmits) {
  fs::path a = t.path() / "s";
  fs::create_directories(a);
  test::write_image(a / "one.png", 8, 8);
  auto id = s->db->add_folder(a.string());
  ASSERT_TRUE(id.ok());
  // This folder is registered but never created on disk, like a drive that is not connected.
  auto missing = s->db->add_folder((t.path() / "gone").string());
  ASSERT_TRUE(missing.ok());
  // Gives the missing folder a known photo, so there is a row that the rescan could wrongly drop.
  ASSERT_FALSE(s->db->upsert_files(*missing, {{(t.path() / "gone" / "k.jpg").string(),
                                                (t.path() / "gone" / "k.jpg").string(), "k.jpg", 1, 1}})
                   .error);
  ingest::startup_rescan(app, t.path(), s->db, s->db, s->ai_tx, 7);
  // The event comes exactly once, with an empty array as its payload.
  EXPECT_EQ(app.payloads("scan-complete"), std::vector<Json>{Json::array()});
  std::vector<ai::AITask> tasks;
  while (auto task = ts.rx.try_recv()) tasks.push_back(std::move(*task));
  // The new file twice (changed, then pending), the kept row of the missing folder once.
  ASSERT_EQ(tasks.size(), 3u);
  // The generation handed to the rescan is stamped on every task it queues.
  for (const auto& task : tasks) EXPECT_EQ(task.generation, 7u);
  EXPECT_EQ(tasks[0].path, (a / "one.png").string());
  // The log counts the pending files, one.png and k.jpg; the task for the changed file was queued
  // separately, which makes three in all.
  EXPECT_FALSE(test::log_lines_with("enqueueing 2 files for AI processing").empty());
  // A folder that cannot be found must not lose its rows, or the user's data for those photos
  // would go with them.
  EXPECT_EQ(s->db->get_file_map(*missing)->size(), 1u);
}

}  // namespace
