// The page form of paths: every byte string comes back whole, and the form
// of a folder stays a prefix of the forms below it.
#include <gtest/gtest.h>

#include <string>

#include "base/page_path.h"
#include "base/utf8.h"

namespace kavo::base {
namespace {

struct FormCase {
  std::string bytes;
  std::string page;
};

TEST(PagePath, FormsAndRoundTrips) {
  const FormCase cases[] = {
      {"/home/ann/Photos/IMG_1.JPG", "/home/ann/Photos/IMG_1.JPG"},  // plain text crosses unchanged
      {"/a\\b.jpg", "/a\\b.jpg"},                                   // '\' is a name character
      {"/Caf\xC3\xA9/100% crop.jpg", "/Caf\xC3\xA9/100% crop.jpg"},
      {"/Urlaub \xE9t\xE9", "/Urlaub \uFFFD" "E9t\uFFFD" "E9"},
      {"/x\xC3", "/x\uFFFD" "C3"},                    // a sequence cut short at the end
      {"/\xF0\x9F\x98", "/\uFFFD" "F0\uFFFD" "9F\uFFFD" "98"},  // every byte of a bad subpart returns
      {"/\xED\xA0\x80", "/\uFFFD" "ED\uFFFD" "A0\uFFFD" "80"},  // an encoded surrogate
      {"/\xC0\xAF", "/\uFFFD" "C0\uFFFD" "AF"},       // an overlong '/' is not a separator
      {"/bad\uFFFDname", "/bad\uFFFD\uFFFDname"},     // the mark itself is doubled
      {"/\uFFFD" "E9", "/\uFFFD\uFFFD" "E9"},         // a name that looks like an escape
      {"/\xE9\uFFFD" "E9\xFF", "/\uFFFD" "E9\uFFFD\uFFFD" "E9\uFFFD" "FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string page = to_page_path(c.bytes);
    EXPECT_EQ(page, c.page) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(page)) << c.bytes;
    EXPECT_EQ(from_page_path(page), c.bytes) << c.page;
  }
}

TEST(PagePath, FolderFormIsPrefixOfItsFiles) {
  const std::string folder = "/L/Urlaub \xE9t\xE9";
  const std::string file = folder + "/\xE9t\xE9.jpg";
  EXPECT_EQ(to_page_path(file).rfind(to_page_path(folder) + "/", 0), 0u);
}

// Text no to_page_path wrote: a lone mark stays text.
TEST(PagePath, LoneMarksStayText) {
  const FormCase cases[] = {
      {"/a\uFFFD", "/a\uFFFD"},
      {"/a\uFFFD" "4", "/a\uFFFD" "4"},
      {"/a\uFFFD" "41", "/a\uFFFD" "41"},  // below 0x80: never an escape
      {"/a\uFFFD" "e9", "/a\uFFFD" "e9"},  // escapes are upper case
  };
  for (const auto& c : cases) EXPECT_EQ(from_page_path(c.page), c.bytes) << c.page;
}

}  // namespace
}  // namespace kavo::base
