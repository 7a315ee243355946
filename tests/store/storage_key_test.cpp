#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "store/storage_key.h"

namespace kavo::utils {
namespace {

struct KeyCase {
  const char* in;
  const char* want;
};

TEST(StorageKey, AbsolutePaths) {
  const KeyCase cases[] = {
      {"/Users/Ann/Photos/", "/users/ann/photos"},
      {"/Users/Ann/Photos", "/users/ann/photos"},
      {"/", ""},
      {"////", ""},
      {"/Volumes/ÜBER/Ä.jpg", "/volumes/über/ä.jpg"},
      {"/a//b/../c/", "/a//b/../c"},
      {"/a\\B\\c.JPG", "/a/b/c.jpg"},
      {"/ΟΔΟΣ", "/οδος"},                  // final sigma
      {"/İstanbul", "/i\u0307stanbul"},     // one capital, two small characters
      {"/Cafe\u0301", "/cafe\u0301"},       // no normalisation form applied
      {"/caf\u00C9", "/caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_storage_path(c.in), c.want) << c.in;
}

TEST(StorageKey, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(normalize_storage_path("/a\xFF" "B"), "/a\uFFFD" "b");
}

// Relative paths are joined with the current directory.
class StorageKeyRelative : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.path() / "Work");
    std::filesystem::current_path(dir_.path() / "Work");
    cwd_ = std::filesystem::current_path().string();
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  std::string lower_cwd() const { return to_lower_unicode(cwd_); }

  test::TempDir dir_;
  std::filesystem::path old_;
  std::string cwd_;
};

TEST_F(StorageKeyRelative, JoinsWithCurrentDirectory) {
  EXPECT_EQ(normalize_storage_path("Photos"), lower_cwd() + "/photos");
  EXPECT_EQ(normalize_storage_path(""), lower_cwd());
  EXPECT_EQ(normalize_storage_path("C:\\Pics\\A.JPG"), lower_cwd() + "/c:/pics/a.jpg");
  EXPECT_NE(lower_cwd().find("/work"), std::string::npos);
}

}  // namespace
}  // namespace kavo::utils
