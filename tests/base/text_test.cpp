// The text and number helpers of base/, each the one copy every layer calls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "support/comma_locale.h"

namespace kavo::base {
namespace {

struct TextCase {
  const char* in;
  const char* want;
};

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The lower-casing behind the counts and searches that ignore letter case.
TEST(LowerFull, FullMappingInTheRootLocale) {
  const TextCase cases[] = {
      {"", ""},
      {"/Volumes/ÜBER/Ä.jpg", "/volumes/über/ä.jpg"},
      {"/ΟΔΟΣ", "/οδος"},               // final sigma
      {"/İstanbul", "/i\u0307stanbul"},  // one capital, two small characters
      {"/caf\u00C9", "/caf\u00E9"},
      {"Straße", "straße"},             // lower-casing keeps ß; folding does not
      {"/a\xFF" "B", "/a\uFFFD" "b"},   // invalid UTF-8
      {"\xE2\x82" "X", "\uFFFD" "x"},   // a cut-off sequence is one U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.want) << c.in;
  // Ten capitals become twenty code points: the output outgrows the input.
  EXPECT_EQ(lower_full(repeat("İ", 10)), repeat("i\u0307", 10));
}

TEST(FoldCase, MatchesIgnoringLetterCase) {
  const TextCase cases[] = {
      {"", ""},
      {"Summer IMG_01.JPG", "summer img_01.jpg"},  // ASCII, folded byte by byte
      {"ÉTÉ", "été"},
      {"Été", "été"},
      {"ΟΔΟΣ", "οδοσ"},
      {"οδος", "οδοσ"},  // final sigma folds like the other
      {"STRASSE", "strasse"},
      {"Straße", "strasse"},
      {"東京タワー.JPG", "東京タワー.jpg"},
      {"A\xFF", "a\uFFFD"},
      {"e\u0301te\u0301", "été"},  // decomposed, as a Mac stores names
      {"E\u0301TE\u0301", "été"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_case(c.in), c.want) << c.in;
}

TEST(TrimUnicode, StripsUnicodeWhiteSpaceAtBothEnds) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  beach  ", "beach"},
      {"\t\n sea \r\f\v", "sea"},
      {"\u00A0\u3000night\u2003\u0085", "night"},  // no-break, ideographic, em space, NEL
      {"two  words", "two  words"},                // inside stays
      {"\u200Bcat\u200B", "\u200Bcat\u200B"},      // zero width space is not white space
      {" \xFF ", "\xFF"},                          // invalid bytes end the trim, untouched
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

// Names read from disk: each maximal invalid subpart becomes one U+FFFD.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    const char* in;
    const char* want;
    bool valid;
  } cases[] = {
      {"abc", "abc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", true},  // four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"a\xFF" "b", "a\uFFFD" "b", false},
      {"\xE2\x82", "\uFFFD", false},                   // cut off: one subpart
      {"\xF0\x9F\x93" "x", "\uFFFD" "x", false},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},   // surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD", false},             // overlong
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", false},   // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // past U+10FFFF
      {"\x80\xBF", "\uFFFD\uFFFD", false},             // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
  const std::string with_nul("a\0b", 3);
  EXPECT_TRUE(is_valid_utf8(with_nul));
  EXPECT_EQ(lossy_utf8(with_nul), with_nul);
}

// The shortest digits that read back as the float, whatever the locale.
TEST(Float32Json, ShortestDigitsInEveryLocale) {
  const struct {
    float in;
    const char* want;
  } cases[] = {
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {1.0f / 3.0f, "0.33333334"},
      {0.4375f, "0.4375"},
      {-2.5f, "-2.5"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(float32_json(c.in)), c.want) << c.in;
  test::CommaLocale comma;
  ASSERT_TRUE(comma.active()) << "no decimal-comma locale: scripts/setup generates de_DE.UTF-8";
  for (const auto& c : cases) EXPECT_EQ(json_text(float32_json(c.in)), c.want) << "decimal comma: " << c.in;
}

}  // namespace
}  // namespace kavo::base
