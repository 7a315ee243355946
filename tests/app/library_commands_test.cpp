// The library and diagnostic commands, called through the dispatcher as the
// page calls them.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logbuf.h"
#include "app/support/call.h"
#include "support/test_state.h"

namespace kavo {
namespace {

// Runs commands through the dispatcher on a library of two files. gtest builds a new fixture for
// each test, so ratings, tags and settings never carry over. The log ring and the log level belong
// to the whole process, so SetUp and TearDown have to put them right by hand.
class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ring is emptied after ts has been built, so lines logged while the library opened cannot
    // upset a test that expects no lines at all.
    base::log_ring_reset_for_testing();
    base::log_ring_init();
    base::set_log_max_level(base::LogLevel::Info);
    ASSERT_TRUE(ts.state->db);
    folder = *ts.db().add_folder("/photos");
    // b.jpg has the larger numbers (20 and 200 against 10 and 100), and the tests that index into
    // get_photos rely on it coming first. The ids are taken in the order the files are given.
    const auto ids = ts.db().upsert_files(folder, {{"/photos/a.jpg", "/photos/a.jpg", "a.jpg", 10, 100},
                                                   {"/photos/b.jpg", "/photos/b.jpg", "b.jpg", 20, 200}}).ids;
    a = ids.at(0);
    b = ids.at(1);
  }
  // set_debug_mode changes the level for the whole process; without this a later test could find
  // its lines missing.
  void TearDown() override { base::set_log_max_level(base::LogLevel::Info); }

  // The name must be one the table holds: for an unknown command the call yields an empty
  // optional, which is dereferenced here unchecked.
  Result<Json> run(const char* name, const Json& args) { return *test::call(ts.state, app, name, args); }
  // A failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value. The test then goes on with a null Json, so later mismatches may only be echoes of the
  // first.
  Json ok(const char* name, const Json& args) {
    auto r = run(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  // 500 is all the ring can hold, so this is the whole log since SetUp.
  std::vector<std::string> lines() { return base::log_snapshot(500); }
  // Matches a part of a line, since each line starts with its time and level. It also finds lines
  // of earlier calls in the same test, so a check that something was not logged needs a text used
  // nowhere before.
  bool logged(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  test::TestState ts;
  test::FakeApp app;
  std::int64_t folder = 0, a = 0, b = 0;
};

// Validation comes first, in its fixed order, and stores and logs nothing.
TEST_F(LibraryCommands, ValidationErrorsInOrderWithoutLogging) {
  // Rows with two faults fix the order of the checks: an empty list with rating 7 reports the
  // rating, an empty list with a bad colour reports the colour, but an empty list with no tags
  // reports the files. U+3000, the ideographic space, counts as blank when tags are trimmed.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"set_rating", {{"fileId", 1}, {"rating", -1}}, "rating must be between 0 and 5"},
      {"set_rating", {{"fileId", 1}, {"rating", 6}}, "rating must be between 0 and 5"},
      {"set_rating_files", {{"fileIds", Json::array()}, {"rating", 7}}, "rating must be between 0 and 5"},
      {"set_rating_files", {{"fileIds", Json::array()}, {"rating", 3}}, "no files selected"},
      {"toggle_color_tag", {{"fileIds", {1}}, {"color", "Red"}}, "invalid color: Red"},
      {"toggle_color_tag", {{"fileIds", Json::array()}, {"color", ""}}, "invalid color: "},
      {"toggle_color_tag", {{"fileIds", Json::array()}, {"color", "red"}}, "no files selected"},
      {"add_tags_to_files", {{"fileIds", Json::array()}, {"tags", Json::array()}}, "no files selected"},
      {"add_tags_to_files", {{"fileIds", {1}}, {"tags", {"", " \t", "\u3000"}}}, "no tags given"},
      {"clear_tags_from_files", {{"fileIds", Json::array()}}, "no files selected"},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(LibraryCommands, SetRatingReturnsTheRereadRecord) {
  Json rec = ok("set_rating", {{"fileId", a}, {"rating", 4}});
  EXPECT_EQ(rec["id"], a);
  EXPECT_EQ(rec["rating"], 4);
  EXPECT_TRUE(logged(fmt::format("kavo: set_rating file_id={} rating=4", a)));
  // Rating 0 means unrated: the record then has no "rating" key at all, rather than a zero.
  rec = ok("set_rating", {{"fileId", a}, {"rating", 0}});
  EXPECT_FALSE(rec.contains("rating"));
  // 999 passes validation, which looks at the rating alone; the error comes from finding no such
  // record.
  auto missing = run("set_rating", {{"fileId", 999}, {"rating", 2}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "file not found");
}

TEST_F(LibraryCommands, BatchCommandsCountTheIdsReceived) {
  // The answer is the length of the list as received: a twice and the unknown 999 make 3, though a
  // single file is rated.
  EXPECT_EQ(ok("set_rating_files", {{"fileIds", {a, a, 999}}, {"rating", 5}}), 3);
  EXPECT_TRUE(logged("kavo: set_rating_files: 3 files, rating=5"));
  // Index 1 is a.jpg, as b.jpg sorts first.
  EXPECT_EQ(ok("get_photos", {{"folderId", folder}})[1]["rating"], 5);

  EXPECT_EQ(ok("add_tags_to_files", {{"fileIds", {b, b, a}}, {"tags", {" sky ", "sky", ""}}}), 3);
  // Cleaning trims and merges repetitions: the store receives "sky" once.
  EXPECT_TRUE(logged(R"(kavo: add_tags_to_files: 3 files, tags ["sky"])"));
  EXPECT_EQ(ok("get_file_tags", {{"fileId", a}})[0]["name"], "sky");

  // The answer tells the new state: true when the label was put on, false when the second call
  // took it off again.
  EXPECT_EQ(ok("toggle_color_tag", {{"fileIds", {a, b}}, {"color", "reject"}}), true);
  EXPECT_EQ(ok("toggle_color_tag", {{"fileIds", {a, b}}, {"color", "reject"}}), false);
  EXPECT_TRUE(logged("kavo: toggle_color_tag: 2 files, color=reject"));

  ok("toggle_color_tag", {{"fileIds", {a}}, {"color", "blue"}});
  // a: one tag link and one colour label; b: one tag link.
  EXPECT_EQ(ok("clear_tags_from_files", {{"fileIds", {a, b, 999}}}), 3);
  // This 3 counts the ids received, 999 among them, while the answer above counts what was removed
  // (2 + 1). The two numbers agree only by the choice of data.
  EXPECT_TRUE(logged("kavo: clear_tags_from_files: 3 files"));
}

TEST_F(LibraryCommands, UpdateTagsReplacesManualTags) {
  Json rec = ok("update_tags", {{"fileId", a}, {"tags", {"cat", " dog"}}});
  EXPECT_EQ(rec["tags"], Json({"cat", "dog"}));
  // The log shows the tags as the page sent them, with the space before "dog"; the record holds
  // them trimmed.
  EXPECT_TRUE(logged(fmt::format(R"(kavo: update_tags file_id={} tags=["cat", " dog"])", a)));
  rec = ok("update_tags", {{"fileId", a}, {"tags", Json::array()}});
  EXPECT_EQ(rec["tags"], Json::array());
  // Emptying a file's list removes its links but not the tags themselves, which stay on offer.
  EXPECT_EQ(ok("get_all_tags", Json::object()), Json({"cat", "dog"}));

  // A blank tag is cleaned away, so nothing is left to link and the missing file shows up only
  // when the record is read.
  auto gone = run("update_tags", {{"fileId", 999}, {"tags", {" "}}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "file not found");
  // With a tag to link, the store's own error comes first.
  auto unlinkable = run("update_tags", {{"fileId", 999}, {"tags", {"x"}}});
  ASSERT_FALSE(unlinkable.ok());
  EXPECT_NE(unlinkable.error(), "file not found");
}

TEST_F(LibraryCommands, ReadingCommands) {
  EXPECT_EQ(ok("get_photos", Json::object()).size(), 2u);
  EXPECT_EQ(ok("get_photos", {{"folderId", nullptr}}).size(), 2u);
  // An unknown folder gives an empty list, not an error.
  EXPECT_EQ(ok("get_photos", {{"folderId", folder + 1}}).size(), 0u);
  Json photos = ok("get_photos", Json::object());
  EXPECT_EQ(photos[0]["filename"], "b.jpg");  // newest first
  // Paging arguments: a page of the same order; absent or null is no cut.
  struct Page {
    Json args;
    std::vector<std::string> names;
  };
  // The folder filter applies before the cut, and the offset before the limit. An offset at the
  // end (2 of 2) gives an empty page, and limit 0 means no rows, unlike null. The largest unsigned
  // limit does not fit a signed 64-bit integer, so it must not turn negative on its way to the
  // store.
  const Page pages[] = {
      {{{"offset", 1}}, {"a.jpg"}},
      {{{"limit", 1}}, {"b.jpg"}},
      {{{"offset", 0}, {"limit", 5}}, {"b.jpg", "a.jpg"}},
      {{{"offset", nullptr}, {"limit", nullptr}}, {"b.jpg", "a.jpg"}},
      {{{"offset", 2}}, {}},
      {{{"limit", 0}}, {}},
      {{{"folderId", folder}, {"offset", 1}, {"limit", 1}}, {"a.jpg"}},
      {{{"limit", std::numeric_limits<std::uint64_t>::max()}}, {"b.jpg", "a.jpg"}},
  };
  for (const auto& p : pages) {
    std::vector<std::string> names;
    for (const auto& r : ok("get_photos", p.args)) names.push_back(r["filename"]);
    EXPECT_EQ(names, p.names) << p.args.dump();
  }
  for (const Json& bad : {Json{{"offset", -1}}, Json{{"limit", -1}}, Json{{"limit", "5"}}})
    EXPECT_FALSE(run("get_photos", bad).ok()) << bad.dump();
  Json folders = ok("get_folders", Json::object());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], "/photos");
  // Reading the tags of an unknown file gives an empty list, whereas changing its rating or tags
  // is an error.
  EXPECT_EQ(ok("get_file_tags", {{"fileId", 999}}), Json::array());
  EXPECT_EQ(ok("get_lens_list", Json::object()), Json::array());
  EXPECT_EQ(ok("get_custom_tags", Json::object()), Json::array());
}

TEST_F(LibraryCommands, SettingsAndDescriptions) {
  // Null here means that the key has no value; the null from set_setting just below is the answer
  // of a command with nothing to return.
  EXPECT_EQ(ok("get_setting", {{"key", "language"}}), nullptr);
  EXPECT_EQ(ok("set_setting", {{"key", "language"}, {"value", "zh"}}), nullptr);
  EXPECT_EQ(ok("get_setting", {{"key", "language"}}), "zh");
  EXPECT_TRUE(logged("kavo: set_setting language=zh"));

  EXPECT_EQ(ok("update_description", {{"id", a}, {"description", "a red barn"}}), nullptr);
  EXPECT_TRUE(logged(fmt::format("kavo: update_description id={} desc=a red barn", a)));
  // Only a has a description, so one hit shows that the search reads the text just stored.
  Json found = ok("search_description", {{"query", "red"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], a);
  EXPECT_TRUE(logged("kavo: search_description query=red"));
}

TEST_F(LibraryCommands, DebugModeStoresTheChoiceAndSetsTheLevel) {
  EXPECT_EQ(ok("set_debug_mode", {{"enabled", false}}), nullptr);
  EXPECT_EQ(ok("get_setting", {{"key", "debug"}}), "0");
  // With debug mode off these lines are dropped, even for a page event of kind "error". Their
  // texts are not used again below, where logged() would still search the same ring.
  ok("set_setting", {{"key", "k"}, {"value", "v"}});
  ok("report_js_event", {{"kind", "error"}, {"message", "boom"}});
  EXPECT_FALSE(logged("set_setting k=v"));
  EXPECT_FALSE(logged("[webview:error] boom"));

  EXPECT_EQ(ok("set_debug_mode", {{"enabled", true}}), nullptr);
  EXPECT_EQ(ok("get_setting", {{"key", "debug"}}), "1");
  EXPECT_TRUE(logged("kavo: debug mode on"));
  ok("report_js_event", {{"kind", "rejection"}, {"message", "x"}});
  ok("report_renderer", {{"renderer", "WebKitGTK"}});
  EXPECT_TRUE(logged("kavo: [webview:rejection] x"));
  EXPECT_TRUE(logged("kavo: webview renderer: WebKitGTK"));
}

// The page shows the shell's renderer, never WebGL's masked name it reports.
TEST_F(LibraryCommands, ReportRendererAnswersTheShellsRenderer) {
  const std::optional<std::string> cases[] = {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt};
  for (const auto& found : cases) {
    // The fake shell's renderer is changed between calls on the same app, so the answer must be
    // read from the shell each time. Where the shell knows none, the answer is null and not the
    // page's own name, which still goes to the log.
    app.renderer = found;
    Json answer = ok("report_renderer", {{"renderer", "Apple Inc. / Apple GPU"}});
    EXPECT_EQ(answer, found ? Json(*found) : Json(nullptr));
  }
  EXPECT_TRUE(logged("kavo: webview renderer: Apple Inc. / Apple GPU"));
}

}  // namespace
}  // namespace kavo
