#include "db_test_util.h"
#include "base/json_parse.h"
#include "support/comma_locale.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::ok;

store::FileRecord base() {
  store::FileRecord r;
  r.id = 7;
  r.folder_id = 2;
  r.path = "/Users/Ann/\"q\"\\ä.jpg";
  r.filename = "ä.jpg";
  r.size = 1024;
  r.mtime = 1700000000;
  r.created_at = 1700000001;
  r.description = "line\nbreak";
  r.ai_processed = 3;
  return r;
}

// As the page receives it (json_text): ASCII, ä as \u00e4.
constexpr const char* kHead =
    R"({"id":7,"folder_id":2,"path":"/Users/Ann/\"q\"\\\u00e4.jpg","filename":"\u00e4.jpg","size":1024,)"
    R"("mtime":1700000000,"created_at":1700000001,"description":"line\nbreak","ai_processed":3,)";

TEST(FileRecordJson, KeysInOrderAbsentOnesLeftOut) {
  struct Case {
    const char* name;
    void (*fill)(store::FileRecord&);
    const char* tail;
  };
  const Case cases[] = {
      {"bare", [](store::FileRecord&) {}, R"("tags":[]})"},
      {"tags and colours",
       [](store::FileRecord& r) {
         r.tags = {"a", ""};
         r.colors = {"red", "blue"};
       },
       R"("tags":["a",""],"colors":["red","blue"]})"},
      {"every optional",
       [](store::FileRecord& r) {
         r.score = 0.3f;
         r.lens = "RF 50mm";
         r.focal_length = 50.0;
         r.rating = 5;
         r.overexposed = 0;
         r.underexposed = 1;
         r.eyes_closed = 0;
       },
       R"("score":0.3,"tags":[],"lens":"RF 50mm","focal_length":50.0,"rating":5,)"
       R"("overexposed":0,"underexposed":1,"eyes_closed":0})"},
      {"score whole", [](store::FileRecord& r) { r.score = 1.0f; }, R"("score":1.0,"tags":[]})"},
      {"score shortest float", [](store::FileRecord& r) { r.score = 1.0f / 3.0f; },
       R"("score":0.33333334,"tags":[]})"},
      {"score negative tiny", [](store::FileRecord& r) { r.score = -1.5e-7f; },
       R"("score":-1.5e-7,"tags":[]})"},
      {"score tiny positive", [](store::FileRecord& r) { r.score = 2e-10f; }, R"("score":2e-10,"tags":[]})"},
      {"score not finite", [](store::FileRecord& r) { r.score = std::numeric_limits<float>::infinity(); },
       R"("score":null,"tags":[]})"},
      {"focal length fraction", [](store::FileRecord& r) { r.focal_length = 23.5; },
       R"("tags":[],"focal_length":23.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::FileRecord r = base();
    c.fill(r);
    EXPECT_EQ(base::json_text(Json(r)), std::string(kHead) + c.tail);
  }
}

TEST(FileRecordJson, ScoreIgnoresTheProcessLocale) {
  std::string text;
  {
    test::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no decimal-comma locale: scripts/setup generates de_DE.UTF-8";
    store::FileRecord r = base();
    r.score = 0.4375f;
    text = Json(r).dump();
  }
  EXPECT_NE(text.find(R"("score":0.4375,)"), std::string::npos) << text;
}

TEST(JsonText, ShortestExponentOutsideStrings) {
  Json j = Json::object();
  j["s"] = "x\"1e-07";
  j["n"] = 1e-7;
  j["big"] = 1e+300;
  j["list"] = {2.5e-5, true, false, nullptr};
  EXPECT_EQ(base::json_text(j), R"({"s":"x\"1e-07","n":1e-7,"big":1e+300,"list":[2.5e-5,true,false,null]})");
}

// Brackets inside strings (escaped quotes included) do not count as nesting.
TEST(ParseJson, RefusesOnlyDocumentsNestedPast128Levels) {
  auto nest = [](int n, const std::string& inner = "") {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  const char* kDeep = "JSON nested deeper than 128 levels";
  struct Case {
    std::string name, text;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"128 levels", nest(128), nullptr},
      {"129 levels", nest(129), kDeep},
      {"a million levels", nest(1'000'000), kDeep},
      {"objects count too", nest(64, nest(64, R"({"a":{"b":1}})")), kDeep},
      {"brackets in a string", nest(127, R"("[[[[{{{{\"[[[[")"), nullptr},
      {"side by side, not nested", "[" + nest(100) + "," + nest(100) + "]", nullptr},
      {"malformed", "[1,]", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::parse_json(c.text);
    auto got = r.ok() ? std::nullopt : std::optional<std::string>(r.error());
    auto want = c.error ? std::optional<std::string>(c.error) : std::nullopt;
    EXPECT_EQ(got, want);
  }
}

TEST(SplitCommas, KeepsEveryPiece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(store::split_commas("a"), V{"a"});
  EXPECT_EQ(store::split_commas("a,b"), (V{"a", "b"}));
  EXPECT_EQ(store::split_commas("a,"), (V{"a", ""}));
  EXPECT_EQ(store::split_commas(",,"), (V{"", "", ""}));
  EXPECT_EQ(store::split_commas(" a , b"), (V{" a ", " b"}));
}

TEST_F(DbTest, MappedRecordsFromTheStore) {
  int64_t f = folder();
  int64_t id = file(f, "A.jpg");
  ok(db->replace_manual_tags(id, {"a,b", "c,"}));
  ok(db->set_file_tags(id, {{"unknown", 1.0f}}, 1));
  auto r = *ok(db->get_file_by_id(id));
  std::sort(r.tags.begin(), r.tags.end());
  EXPECT_EQ(r.tags, (std::vector<std::string>{"", "a", "b", "c", "unknown"}));
  EXPECT_FALSE(r.score.has_value());
  EXPECT_TRUE(r.colors.empty());
  EXPECT_EQ(r.path, "/lib/A.jpg");
  // Without a display path the storage key is shown.
  exec(test::DbTest::raw(), "UPDATE files SET display_path = NULL, path = '/lib/key.jpg'");
  EXPECT_EQ(ok(db->get_file_by_id(id))->path, "/lib/key.jpg");
}

TEST_F(DbTest, AValueOfTheWrongKindFailsTheWholeList) {
  int64_t f = folder();
  file(f, "a.jpg", 2);
  int64_t bad = file(f, "b.jpg", 1);
  exec(raw(), "UPDATE files SET size = 'big' WHERE id = " + std::to_string(bad));
  auto r = db->get_photos(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid column type Text at index: 4, name: size");
  exec(raw(), "UPDATE files SET size = 1, rating = 2.5 WHERE id = " + std::to_string(bad));
  EXPECT_FALSE(db->get_file_by_id(bad).ok());
}

}  // namespace
}  // namespace kavo
