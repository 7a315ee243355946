/*
 * These tests pin how a file record is read from its row and written as JSON, along with the JSON
 * parser's depth limit and the comma splitting. The JSON of a record is made in two ways, as a
 * tree and as text written directly, and the tree serves as the reference: first for single
 * records filled case by case, then for whole photo lists read from the store. The case tables
 * start from one base record and change only the fields they are about.
 */
#include "db_test_util.h"
#include "base/json_parse.h"
#include "support/comma_locale.h"
#include "support/library_json.h"

namespace kavo {
namespace {

using test::DbTest;
using test::exec;
using test::ok;

// The expected text kHead below spells out exactly these values, so the two must be changed
// together. Optional fields and both lists stay empty for the cases to fill, and the quotes,
// backslash, newline and ä make each case pass through escaping as well.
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
  // The tail is what follows ai_processed, since everything before it is the same in each case.
  struct Case {
    const char* name;
    void (*fill)(store::FileRecord&);
    const char* tail;
  };
  // Absent means unset, not zero: overexposed 0 is written, an unset one is left out. An empty tag
  // list still appears as [], while an empty colour list gives no key. The score is written as the
  // shortest text of a float, so 0.3f gives 0.3 and not the longer digits of its double value, and
  // an infinite score becomes null.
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

// The record written straight into text against the former path: the
// ordered_json tree and the library's text of it, for every field form.
TEST(FileRecordJson, WrittenTextIsTheTreesText) {
  struct Case {
    const char* name;
    void (*fill)(store::FileRecord&);
  };
  // The cases cover what a hand-written writer can get wrong against the library: separators
  // around optional fields, control characters, broken UTF-8, and the points where a number
  // changes between plain and exponent form.
  const Case cases[] = {
      {"bare, no tags", [](store::FileRecord&) {}},
      {"every optional",
       [](store::FileRecord& r) {
         r.score = 0.3f;
         r.tags = {"cat", "dog"};
         r.colors = {"red"};
         r.lens = "RF 50mm";
         r.focal_length = 50.0;
         r.rating = 0;
         r.overexposed = 1;
         r.underexposed = 0;
         r.eyes_closed = 1;
       }},
      {"empty tag texts, empty colour list", [](store::FileRecord& r) { r.tags = {"", ""}; }},
      {"quotes, backslashes and controls in names",
       [](store::FileRecord& r) {
         r.path = "/a\"b\\c/\t\x01\x1f\x7f.jpg";
         r.filename = "\b\f\r\n.jpg";
         r.tags = {"\"", "\\", ","};
         r.lens = "\x02";
       }},
      {"unicode",
       [](store::FileRecord& r) {
         r.path = "/\xe7\x85\xa7\xe7\x89\x87/\xf0\x9f\x98\x80\xe2\x80\xa8.jpg";
         r.description = "Caf\xc3\xa9 \xf4\x8f\xbf\xbf";
         r.tags = {"\xc3\xa4", "\xe6\x97\xa5"};
       }},
      {"invalid UTF-8", [](store::FileRecord& r) { r.filename = "a\x80\xe2\x82z\xf0\x9f\x98"; }},
      {"big integers",
       [](store::FileRecord& r) {
         // The largest int64_t, 9223372036854775807, has no exact double, so a writer that took
         // integers through a double would print other digits here.
         r.id = std::numeric_limits<int64_t>::max();
         r.size = std::numeric_limits<int64_t>::min();
         r.mtime = -1;
         r.rating = std::numeric_limits<int64_t>::max();
       }},
      {"floats",
       [](store::FileRecord& r) {
         r.score = -1.5e-7f;
         r.focal_length = 1e16;
       }},
      {"float fractions", [](store::FileRecord& r) { r.focal_length = 0.00012345; r.score = 1.0f / 3.0f; }},
      {"floats not finite",
       [](store::FileRecord& r) {
         // Both float widths are covered, NaN in the float field and infinity in the double one.
         r.score = std::numeric_limits<float>::quiet_NaN();
         r.focal_length = std::numeric_limits<double>::infinity();
       }},
      {"whole floats keep a fraction", [](store::FileRecord& r) { r.score = 0.0f; r.focal_length = 1e15; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::FileRecord r = base();
    c.fill(r);
    std::string text;
    base::JsonWriter w(text);
    store::write_json(w, r);
    const std::string former = test::library_json_text(Json(r));
    EXPECT_EQ(text, former);
    // Equal text alone would not show that the project's own parser accepts it, so the text is
    // also read back and compared with the library's reading.
    auto parsed = base::parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, Json::parse(former));
  }
}

TEST(FileRecordJson, ScoreIgnoresTheProcessLocale) {
  std::string text;
  {
    test::CommaLocale comma;
    // Without such a locale the test would pass while checking nothing, so a missing one is a
    // failure.
    ASSERT_TRUE(comma.active()) << "no decimal-comma locale: scripts/setup generates de_DE.UTF-8";
    store::FileRecord r = base();
    // 0.4375 is 7/16, exact in binary, so the expected digits involve no rounding; a number
    // written by the locale's rules would read 0,4375.
    r.score = 0.4375f;
    text = Json(r).dump();
  }
  EXPECT_NE(text.find(R"("score":0.4375,)"), std::string::npos) << text;
}

TEST(JsonText, ShortestExponentOutsideStrings) {
  Json j = Json::object();
  // The escaped quote does not end the string, so the 1e-07 after it must stay as it is, while the
  // number 1e-7 in the next field loses the padding zero. The plus of 1e+300 is kept.
  j["s"] = "x\"1e-07";
  j["n"] = 1e-7;
  j["big"] = 1e+300;
  j["list"] = {2.5e-5, true, false, nullptr};
  EXPECT_EQ(base::json_text(j), R"({"s":"x\"1e-07","n":1e-7,"big":1e+300,"list":[2.5e-5,true,false,null]})");
}

// Brackets inside strings (escaped quotes included) do not count as nesting.
TEST(ParseJson, RefusesOnlyDocumentsNestedPast128Levels) {
  // Wraps the inner text in n arrays, so the depth of a case is n plus whatever the inner text
  // adds.
  auto nest = [](int n, const std::string& inner = "") {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  const char* kDeep = "JSON nested deeper than 128 levels";
  // Counts behind the less plain cases: twice 64 arrays and two objects make 130 levels, too deep.
  // The string inside 127 arrays holds 12 brackets, which would make 139 if they counted. Two runs
  // of 100 inside one array open 201 brackets but reach only level 101.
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
    // Success and failure both become an optional message, so one comparison checks the outcome
    // and the exact error text.
    auto got = r.ok() ? std::nullopt : std::optional<std::string>(r.error());
    auto want = c.error ? std::optional<std::string>(c.error) : std::nullopt;
    EXPECT_EQ(got, want);
  }
}

TEST(SplitCommas, KeepsEveryPiece) {
  using V = std::vector<std::string>;
  // A text with n commas gives n + 1 pieces: ",," gives three empty ones. Blanks around a piece
  // are not trimmed.
  EXPECT_EQ(store::split_commas("a"), V{"a"});
  EXPECT_EQ(store::split_commas("a,b"), (V{"a", "b"}));
  EXPECT_EQ(store::split_commas("a,"), (V{"a", ""}));
  EXPECT_EQ(store::split_commas(",,"), (V{"", "", ""}));
  EXPECT_EQ(store::split_commas(" a , b"), (V{" a ", " b"}));
}

TEST_F(DbTest, MappedRecordsFromTheStore) {
  int64_t f = folder();
  int64_t id = file(f, "A.jpg");
  // A record's tags pass through one comma-separated text, so a comma within a name divides it:
  // "a,b" gives a and b, and "c," gives c and an empty tag.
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

// The text answer is the list's JSON in every scope and page, each row's
// record whole even though one record is filled again for every row.
TEST_F(DbTest, PhotosAsTextAreTheListsJson) {
  int64_t f = folder();
  int64_t g = folder("/g");
  // The times put this fullest record first, then other.jpg at 250, one.jpg at 200 and bare.jpg at
  // 100. Sparser rows thus follow fuller ones, and a tag, colour or optional value left over from
  // the row before would show up in the text.
  int64_t full = file(f, "full.jpg", 300);
  ok(db->replace_manual_tags(full, {"a", "b", "c"}));
  ok(db->toggle_color_tag({full}, "red"));
  exec(raw(), "UPDATE files SET lens = 'RF 24-70mm F2.8 L IS USM', focal_length = 35.5, rating = 4, "
              "overexposed = 1, underexposed = 0, eyes_closed = 1, description = 'd\xc3\xa9"
              "\"' WHERE id = " + std::to_string(full));
  int64_t one_tag = file(f, "one.jpg", 200);
  ok(db->replace_manual_tags(one_tag, {"z"}));
  file(f, "bare.jpg", 100);
  file(g, "other.jpg", 250);
  // In the whole library the page {1, 2} skips full.jpg and takes other.jpg and one.jpg. Folder
  // 12345 does not exist and must give the text of an empty list.
  const struct {
    std::optional<int64_t> folder;
    store::PhotoPage page;
  } cases[] = {
      {f, {}}, {std::nullopt, {}}, {g, {}}, {12345, {}}, {std::nullopt, {1, 2}}, {f, {2, std::nullopt}}, {f, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "folder " << c.folder.value_or(-1) << " offset " << c.page.offset
                                    << " limit " << c.page.limit.value_or(-1));
    auto text = ok(db->get_photos_json(c.folder, c.page));
    EXPECT_EQ(text.text, test::library_json_text(Json(ok(db->get_photos(c.folder, c.page)))));
  }
  EXPECT_EQ(db->get_photos_json(f, {-1, std::nullopt}).error(), "offset and limit must not be negative");
  EXPECT_FALSE(db->get_photos_json(f, {0, -2}).ok());
}

// The target is reused, not appended to: going from three pieces to two must drop the old third,
// and going from two to four must add the missing places.
TEST(SplitCommas, IntoAListThatHeldMore) {
  std::vector<std::string> v = {"long enough to live on the heap", "b", "c"};
  store::split_commas_into("x,", v);
  EXPECT_EQ(v, (std::vector<std::string>{"x", ""}));
  store::split_commas_into("p,q,r,s", v);
  EXPECT_EQ(v, (std::vector<std::string>{"p", "q", "r", "s"}));
}

TEST_F(DbTest, AValueOfTheWrongKindFailsTheWholeList) {
  int64_t f = folder();
  file(f, "a.jpg", 2);
  int64_t bad = file(f, "b.jpg", 1);
  // SQLite keeps text it cannot read as a number as text, even in an integer column, so the raw
  // update succeeds and the trouble shows only when the row is read.
  exec(raw(), "UPDATE files SET size = 'big' WHERE id = " + std::to_string(bad));
  auto r = db->get_photos(f);
  // The other file's row is sound, yet no partial list comes back: one unreadable value makes the
  // whole call an error that names the column.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid column type Text at index: 4, name: size");
  // The size is restored first, so that only the rating is wrong: 2.5 is not a whole number and
  // stays a real value, which the single-record lookup refuses as well.
  exec(raw(), "UPDATE files SET size = 1, rating = 2.5 WHERE id = " + std::to_string(bad));
  EXPECT_FALSE(db->get_file_by_id(bad).ok());
}

}  // namespace
}  // namespace kavo
