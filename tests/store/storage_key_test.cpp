#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "store/storage_key.h"

namespace kavo::store {
namespace {

struct KeyCase {
  const char* in;
  const char* want;
};

TEST(StorageKey, AbsolutePaths) {
  const KeyCase cases[] = {
      {"/Users/Ann/Photos/", "/Users/Ann/Photos"},
      {"/Users/Ann/Photos", "/Users/Ann/Photos"},
      {"/users/ann/photos", "/users/ann/photos"},  // letter case kept: another key
      {"/", ""},
      {"////", ""},
      {"/Volumes/ÜBER/Ä.jpg", "/Volumes/ÜBER/Ä.jpg"},
      {"/a//b/../c/", "/a//b/../c"},
      {"/a\\B\\c.JPG", "/a\\B\\c.JPG"},  // '\' is a name character on Linux
      {"/Cafe\u0301", "/Cafe\u0301"},       // no normalisation form applied
  };
  for (const auto& c : cases) EXPECT_EQ(store::normalize_storage_path(c.in), c.want) << c.in;
}

// Names need not be UTF-8: the key keeps their bytes, so two such names
// stay two keys.
TEST(StorageKey, BytesOfNamesThatAreNotUtf8AreKept) {
  const KeyCase cases[] = {
      {"/a\xFF" "B", "/a\xFF" "B"},
      {"/a\xFE" "B/", "/a\xFE" "B"},
      {"/Urlaub \xE9t\xE9/x.jpg", "/Urlaub \xE9t\xE9/x.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::normalize_storage_path(c.in), c.want) << c.in;
}

// Whole components only, in the one form both sides are given in.
TEST(StorageKey, PathAtOrBelowRoot) {
  const struct {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/p/photos", "/p/photos", true},
      {"/p/photos/a.jpg", "/p/photos", true},
      {"/p/photos/2024/a.jpg", "/p/photos", true},
      {"/p/photos2", "/p/photos", false},  // a sibling that starts alike
      {"/p/photos2/a.jpg", "/p/photos", false},
      {"/p/photo", "/p/photos", false},  // shorter than the root
      {"/p", "/p/photos", false},        // above it
      {"/p/Photos/a.jpg", "/p/photos", false},  // letter case counts
      {"/a.jpg", "", true},  // "" is the key of "/"
      {"/a.jpg", "/", true},  // a resolved "/"
      {"/p/photos/a.jpg", "/p/photos/", true},
      {"/p/photos-old/a.jpg", "/p/photos/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::path_at_or_below(c.path, c.root), c.want) << c.path << " in " << c.root;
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

  test::TempDir dir_;
  std::filesystem::path old_;
  std::string cwd_;
};

TEST_F(StorageKeyRelative, JoinsWithCurrentDirectory) {
  EXPECT_EQ(store::normalize_storage_path("Photos"), cwd_ + "/Photos");
  EXPECT_EQ(store::normalize_storage_path(""), cwd_);
  EXPECT_EQ(store::normalize_storage_path("C:\\Pics\\A.JPG"), cwd_ + "/C:\\Pics\\A.JPG");
  EXPECT_NE(cwd_.find("/Work"), std::string::npos);
}

}  // namespace
}  // namespace kavo::store
