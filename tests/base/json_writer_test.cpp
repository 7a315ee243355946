// The writer of the page's JSON text against the JSON library's own text
// of the same values, which is what the page received before.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/json_writer.h"
#include "support/comma_locale.h"
#include "support/library_json.h"

namespace kavo::base {
namespace {

using test::library_json_text;

// Runs the callback on a writer over a fresh string and returns the text, so no separator or
// nesting state carries over from one value to the next.
std::string written(const auto& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  return out;
}

TEST(JsonWriter, TextsAsTheLibraryEscapesThem) {
  const struct {
    const char* name;
    // A std::string, since a text may contain NUL: the case of other controls starts with one and
    // gives its length, 4, explicitly. From a bare literal it would end up empty.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "IMG_0001.jpg"},
      {"quotes and backslashes", R"(C:\"a"\\b)"},
      {"named escapes", "\b\t\n\f\r"},
      {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4)},
      {"two-byte", "\xc3\xa4 \xc3\x9c"},
      {"three-byte, line separator", "\xe2\x80\xa8 \xe7\x85\xa7"},
      {"four-byte as a surrogate pair", "\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf"},
      {"stray continuation", "a\x80z"},
      {"lead without its tail, then ASCII", "a\xe2\x82z"},
      {"cut at the end", "a\xf0\x9f\x98"},
      {"lead broken by another lead", "\xe2\xf0\x9f\x98\x80"},
      {"overlong", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf"},
      {"surrogate encoded", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80 \xf5\x80"},
      {"invalid leads", "\xc1\xff\xfe"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, as many of the texts are not printable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](JsonWriter& w) { w.string(c.text); }), library_json_text(Json(c.text)));
  }
}

TEST(JsonWriter, NumbersInTheLibrarysFormShortestDigits) {
  // Includes both zeros, the non-finite values and the ends of the range: 5e-324 is the smallest
  // subnormal, and min() is the smallest positive normal double, not the most negative one.
  const double doubles[] = {0.0,     -0.0,    1.0,     50.0,    23.5,     -1.5e-7, 0.0001,  0.00012345,
                            1e-5,    123456.789, 100000.0, 1e15, 999999999999999.0, 1e16, 1.5e16, 1e21,
                            1e+300,  5e-324,  std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(), 0.1 + 0.2, 1.0 / 3.0,
                            std::numeric_limits<double>::infinity(), std::nan("")};
  for (double d : doubles) {
    SCOPED_TRACE(d);
    EXPECT_EQ(written([&](JsonWriter& w) { w.number(d); }), library_json_text(Json(d)));
  }
  // Floats need their own path: 0.3f widened to double has the shortest digits
  // 0.30000001192092896, not 0.3.
  const float floats[] = {0.3f, 1.0f, 1.0f / 3.0f, -1.5e-7f, 2e-10f, 0.4375f, 16777216.0f, 3.4e38f,
                          std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::infinity()};
  for (float f : floats) {
    SCOPED_TRACE(f);
    EXPECT_EQ(written([&](JsonWriter& w) { w.float32(f); }), library_json_text(float32_json(f)));
  }
  // The smallest value is the delicate one: its magnitude, 9223372036854775808, does not fit the
  // signed type, so negating it first would overflow.
  const std::int64_t ints[] = {0, -1, 1700000000, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()};
  for (auto i : ints)
    EXPECT_EQ(written([&](JsonWriter& w) { w.integer(i); }), library_json_text(Json(i)));
  // Beyond the signed range: converted to a signed 64-bit integer, this value would be -1.
  EXPECT_EQ(written([](JsonWriter& w) { w.unsigned_integer(std::numeric_limits<std::uint64_t>::max()); }),
            "18446744073709551615");
}

TEST(JsonWriter, NumbersIgnoreTheProcessLocale) {
  test::CommaLocale comma;
  // Without such a locale the test would pass without testing anything, so it fails instead.
  ASSERT_TRUE(comma.active()) << "no decimal-comma locale: scripts/setup generates de_DE.UTF-8";
  // A decimal comma would not even break the syntax: [1234,5,0,25] is a valid array of four
  // numbers.
  EXPECT_EQ(written([](JsonWriter& w) {
              w.begin_array();
              w.number(1234.5);
              w.float32(0.25f);
              w.end_array();
            }),
            "[1234.5,0.25]");
}

// Random texts (ASCII, controls, well-formed and broken sequences mixed)
// and random doubles of every magnitude, each against the library's text.
TEST(JsonWriter, RandomTextsAndNumbersMatchTheLibrary) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261217);
  // Broken pieces can also join into valid text: "\xc3" followed by "\x80" encodes U+00C0.
  const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa4", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                          "\x80", "\xc3", "\xe2\x82", "\xf0\x9f", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
  int text_mismatches = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += pieces[rng() % std::size(pieces)];
    // The counter rises only on a mismatch, and only the first four are printed. The check after
    // the loop still fails for any number of them.
    if (written([&](JsonWriter& w) { w.string(s); }) != library_json_text(Json(s)) && ++text_mismatches < 5)
      ADD_FAILURE() << "text " << testing::PrintToString(s);
  }
  EXPECT_EQ(text_mismatches, 0);
  // The library's digits are not always the shortest; the text must then
  // still read back as the same double, in the same form.
  int digit_differences = 0;
  for (int n = 0; n < 100000; ++n) {
    // Random bits spread the values over all exponents, whereas evenly spread numbers would almost
    // all be large. Patterns with every exponent bit set are infinities or NaN; they have no
    // digits to compare and are skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string mine = written([&](JsonWriter& w) { w.number(d); });
    const std::string theirs = library_json_text(Json(d));
    if (mine == theirs) continue;
    ++digit_differences;
    // A differing text may not be longer than the library's, must parse to the same double, and
    // must use an exponent exactly when the library does.
    EXPECT_LE(mine.size(), theirs.size()) << mine << " vs " << theirs;
    EXPECT_EQ(Json::parse(mine).get<double>(), d) << mine;
    EXPECT_EQ(mine.find('e') == std::string::npos, theirs.find('e') == std::string::npos) << mine << " vs " << theirs;
  }
  // Recorded but not checked, since differences that pass the tests above are allowed.
  RecordProperty("digit_differences", digit_differences);
}

TEST(JsonWriter, TreesAsJsonTextWritesThem) {
  Json j = Json::object();
  // Puts the value types next to each other, with an empty array and object last, so a misplaced
  // comma between them would show.
  j["z"] = {1, -2, 3u, 2.5, true, false, nullptr, "\xc3\xa4", Json::array(), Json::object()};
  j["a"] = {{"nested", {{"deep", Json::array({Json::object()})}}}, {"n", 1e-7}};
  j[""] = "";
  EXPECT_EQ(json_text(j), library_json_text(j));
  // The literal text pins the result by itself: keys in insertion order with "z" before "a", an
  // empty key, non-ASCII text escaped, and the exponent as 1e-7 without padding.
  EXPECT_EQ(json_text(j),
            R"({"z":[1,-2,3,2.5,true,false,null,"\u00e4",[],{}],"a":{"nested":{"deep":[{}]},"n":1e-7},"":""})");
}

}  // namespace
}  // namespace kavo::base
