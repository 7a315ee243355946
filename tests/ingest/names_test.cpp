// Names as Linux allows them: bytes that are not UTF-8 and '\' are ordinary
// name characters. Every step goes through the dispatcher as the page calls
// it, with the paths the page was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "ai/search.h"
#include "app/asset_scope.h"
#include "app/commands/commands.h"
#include "base/page_path.h"
#include "base/utf8.h"
#include "ingest/scanner.h"
#include "ingest/support/fixtures.h"
#include "runtime/background.h"
#include "store/db.h"
#include "app/support/call.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

class Names : public ::testing::Test {
 protected:
  test::TempDir t;
  test::TestState ts = test::make_state(t.path());
  app::State& s = ts.state;
  test::FakeApp& app = test::lasting_fake_app();

  void SetUp() override { s->synonym_search = ai::SynonymSearch::create(); }
  void TearDown() override {
    {
      base::MutexLock g(s->watcher->lock);
      s->watcher->watcher.reset();
    }
    EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
  }
  Result<Json> run(const char* name, const Json& args) { return *test::call(s, app, name, args); }
  Json ok(const char* name, const Json& args) {
    auto r = run(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  Json photos() { return ok("get_photos", Json::object()); }
};

struct NameCase {
  const char* what;
  std::string folder;  // the library folder, below the test's directory
  std::string sub;     // a directory below it ("" for none)
  std::string file;
};

// A non-UTF-8 file, a whole non-UTF-8 sub-folder and a non-UTF-8 library
// folder: listed, found, thumbnailed, served, rated, exported and deleted
// under their exact bytes, and shown to the page as valid text.
TEST_F(Names, NotUtf8ThroughEveryCommand) {
  const NameCase cases[] = {
      {"file", "L1", "", "Strand \xE9t\xE9.jpg"},
      {"sub-folder", "L2", "Urlaub \xE9t\xE9", "Strand.jpg"},
      {"library folder", "Archiv \xFF", "", "Strand.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = t.path() / c.folder;
    const fs::path dir = c.sub.empty() ? root : root / c.sub;
    const fs::path file = dir / c.file;
    fs::create_directories(dir);
    test::write_image(file, 16, 12);

    const Json added = ok("add_folder", {{"path", base::to_page_path(root.string())}});
    ASSERT_TRUE(added.is_number_integer());
    const std::int64_t folder_id = added.get<std::int64_t>();

    // Listed, its path and name valid text that stands for the bytes.
    const Json list = ok("get_photos", {{"folderId", folder_id}});
    ASSERT_EQ(list.size(), 1u) << list.dump();
    const Json rec = list[0];
    const std::string page_path = rec["path"].get<std::string>();
    EXPECT_TRUE(base::is_valid_utf8(page_path));
    EXPECT_EQ(base::from_page_path(page_path), file.string());
    EXPECT_EQ(base::from_page_path(rec["filename"].get<std::string>()), c.file);
    const std::int64_t id = rec["id"].get<std::int64_t>();

    // The folder tree names the sub-folder as text, with its photo.
    if (!c.sub.empty()) {
      const Json tree = ok("get_folder_tree", Json::object());
      bool found = false;
      for (const auto& root_node : tree)
        for (const auto& node : root_node["children"])
          if (base::from_page_path(node["path"].get<std::string>()) == dir.string()) {
            found = true;
            EXPECT_EQ(base::from_page_path(node["name"].get<std::string>()), c.sub);
            EXPECT_EQ(node["count"], 1);
            // The page filters a folder's photos by this prefix.
            EXPECT_EQ(page_path.rfind(node["path"].get<std::string>() + "/", 0), 0u);
          }
      EXPECT_TRUE(found) << tree.dump();
    }

    // Found by name.
    const Json hits = ok("search_files", {{"query", "strand"}});
    bool hit = false;
    for (const auto& h : hits) hit = hit || h["id"] == id;
    EXPECT_TRUE(hit) << hits.dump();

    // Thumbnail and asset, from the path the page holds.
    const Json thumb = ok("get_thumbnail", {{"path", page_path}});
    ASSERT_TRUE(thumb.is_string());
    EXPECT_TRUE(fs::is_regular_file(thumb.get<std::string>())) << thumb.dump();
    EXPECT_TRUE(app::resolve_asset(*s, base::from_page_path(page_path)));

    // Rated; a rescan keeps the one row and its rating.
    ok("set_rating", {{"fileId", id}, {"rating", 4}});
    ok("scan_folders", Json::object());
    const Json again = ok("get_photos", {{"folderId", folder_id}});
    ASSERT_EQ(again.size(), 1u) << again.dump();
    EXPECT_EQ(again[0]["id"], id);
    EXPECT_EQ(again[0]["rating"], 4);

    // Exported under its own bytes.
    const fs::path dest = t.path() / ("out-" + std::to_string(folder_id));
    fs::create_directories(dest);
    ok("export_files", {{"fileIds", {id}}, {"destDir", base::to_page_path(dest.string())}});
    EXPECT_EQ(test::read_bytes(dest / c.file), test::read_bytes(file));

    // Deleted: the file and its row.
    EXPECT_EQ(ok("delete_files", {{"fileIds", {id}}})["deleted"], 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ok("get_photos", {{"folderId", folder_id}}).size(), 0u);
  }
}

// The data directory may have such a name too: the thumbnail's path reaches
// the page as text that leads back to the file, through the asset route.
TEST(NamesDataDir, ThumbnailPathOfANonUtf8DataDirectory) {
  test::TempDir t;
  const fs::path data = t.path() / "data \xE9";
  fs::create_directories(data);
  test::TestState ts = test::make_state(data);
  test::FakeApp& app = test::lasting_fake_app();
  const fs::path root = t.path() / "L";
  fs::create_directories(root);
  test::write_image(root / "a.jpg", 16, 12);
  ASSERT_TRUE(test::call(ts.state, app, "add_folder", {{"path", root.string()}})->ok());
  auto thumb = *test::call(ts.state, app, "get_thumbnail", {{"path", (root / "a.jpg").string()}});
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  const std::string page = thumb->get<std::string>();
  EXPECT_TRUE(base::is_valid_utf8(page));
  const std::string file = base::from_page_path(page);
  EXPECT_EQ(file.rfind(data.string() + "/", 0), 0u) << page;
  EXPECT_TRUE(app::resolve_asset(*ts.state, file)) << page;
  {
    base::MutexLock g(ts.state->watcher->lock);
    ts.state->watcher->watcher.reset();
  }
  EXPECT_TRUE(runtime::wait_background_idle(std::chrono::seconds(20)));
}

// On Linux '\' is a name character: `a\b.jpg` beside `a/b.jpg` are two
// photos, each keeping its own row across rescans.
TEST_F(Names, BackslashIsANameCharacter) {
  const fs::path root = t.path() / "L";
  fs::create_directories(root / "a");
  test::write_image(root / "a\\b.jpg", 16, 12, 3, 1);
  test::write_image(root / "a" / "b.jpg", 16, 12, 3, 2);
  const std::int64_t folder_id = ok("add_folder", {{"path", root.string()}}).get<std::int64_t>();
  const Json first = photos();
  ASSERT_EQ(first.size(), 2u) << first.dump();
  std::map<std::string, std::int64_t> ids;
  for (const auto& r : first) ids[r["path"].get<std::string>()] = r["id"].get<std::int64_t>();
  const std::string flat = (root / "a\\b.jpg").string(), nested = (root / "a" / "b.jpg").string();
  ASSERT_EQ(ids.count(flat), 1u);
  ASSERT_EQ(ids.count(nested), 1u);
  ok("set_rating", {{"fileId", ids[flat]}, {"rating", 2}});
  ok("set_rating", {{"fileId", ids[nested]}, {"rating", 5}});
  for (int round = 0; round < 2; ++round) {
    const Json scan = ok("scan_folders", Json::object());
    EXPECT_EQ(scan, Json::array({Json::array({folder_id, 0, 0})})) << round;
    const Json now = photos();
    ASSERT_EQ(now.size(), 2u) << now.dump();
    for (const auto& r : now) {
      const std::string p = r["path"].get<std::string>();
      EXPECT_EQ(r["id"], ids[p]) << p;
      EXPECT_EQ(r["rating"], p == flat ? 2 : 5) << p;
    }
  }
}

// The name search matches names and paths stored case-folded beside them: a
// photo renamed and moved into a renamed folder keeps its row, and is found
// by its new name and folder in any letter case, no longer by the old ones.
TEST_F(Names, RenamedAndMovedPhotoIsFoundByItsNewNames) {
  const fs::path root = t.path() / "L";
  fs::create_directories(root / "Sommer");
  test::write_image(root / "Sommer" / "Strand.png", 16, 12, 3, 1);
  ok("add_folder", {{"path", root.string()}});
  const Json first = photos();
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const std::int64_t id = first[0]["id"].get<std::int64_t>();
  ok("set_rating", {{"fileId", id}, {"rating", 3}});

  fs::rename(root / "Sommer", root / "Été");
  fs::rename(root / "Été" / "Strand.png", root / "Été" / "Plage ÉCLAT.png");
  const Json scan = ok("scan_folders", Json::object());
  const Json now = photos();
  ASSERT_EQ(now.size(), 1u) << now.dump();
  ASSERT_EQ(now[0]["id"], id) << "the row moved with its file: " << scan.dump();

  struct Case {
    const char* query;
    bool found;
  } cases[] = {
      {"été/", true},   {"ÉTÉ/PLAGE", true}, {"plage éclat", true}, {"Éclat.PNG", true},
      {"sommer", false}, {"strand", false},
  };
  for (const auto& c : cases) {
    const Json hits = ok("search_files", {{"query", c.query}});
    bool hit = false;
    for (const auto& h : hits) hit = hit || h["id"] == id;
    EXPECT_EQ(hit, c.found) << c.query << ": " << hits.dump();
  }
}

// A library of an earlier build stored `a\b.jpg` under the key of
// `a/b.jpg`. Opened again, the row takes the key of its own path and keeps
// all its user data; the next scan adds `a/b.jpg` beside it.
TEST(NamesUpgrade, OldBackslashKeyKeepsItsRow) {
  test::TempDir t;
  const fs::path root = t.path() / "L";
  fs::create_directories(root / "a");
  test::write_image(root / "a\\b.jpg", 16, 12, 3, 1);
  test::write_image(root / "a" / "b.jpg", 16, 12, 3, 2);
  const fs::path db_path = t.path() / "db.sqlite";
  std::int64_t folder_id = 0, id = 0;
  {
    auto db = store::Db::open(db_path);
    ASSERT_TRUE(db.ok()) << db.error();
    folder_id = *(*db)->add_folder(root.string());
    const auto size = std::int64_t(fs::file_size(root / "a\\b.jpg"));
    const auto up = (*db)->upsert_files(
        folder_id, {{(root / "a" / "b.jpg").string(), (root / "a\\b.jpg").string(), "a\\b.jpg", size, 1}});
    ASSERT_FALSE(up.error) << *up.error;
    id = up.ids.at(0);
    ASSERT_TRUE((*db)->set_rating(id, 5).ok());
    ASSERT_TRUE((*db)->update_description(id, "harbour at dawn").ok());
    ASSERT_TRUE((*db)->add_manual_tags_batch({id}, {"boat"}).ok());
  }
  auto db = store::Db::open(db_path);
  ASSERT_TRUE(db.ok()) << db.error();
  const auto map = (*db)->get_file_map(folder_id);
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->first, (root / "a\\b.jpg").string());
  ASSERT_TRUE(ingest::scan_folder(**db, folder_id, root.string()).ok());
  const auto recs = (*db)->get_photos(folder_id);
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 2u);
  for (const auto& r : *recs) {
    if (r.path != (root / "a\\b.jpg").string()) {
      EXPECT_EQ(r.path, (root / "a" / "b.jpg").string());
      EXPECT_FALSE(r.rating);
      continue;
    }
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.rating, 5);
    EXPECT_EQ(r.description, "harbour at dawn");
    EXPECT_EQ(r.tags, std::vector<std::string>{"boat"});
  }
}

}  // namespace
