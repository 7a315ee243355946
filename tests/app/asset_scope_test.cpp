/*
 * Checks which paths the app serves as assets and the content type it gives them. A path is
 * resolved first, through links and "..", and then has to be a regular file inside a library
 * folder or the thumbnail directory. The cases run on real files and links in a temporary
 * directory.
 */
#include "app/asset_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_state.h"

namespace kavo {
namespace {
namespace fs = std::filesystem;

TEST(AssetScope, OnlyRegularFilesInsideARootAfterResolvingLinks) {
  test::TestState ts;
  fs::path root = ts.dir.path() / "Photos";
  fs::path thumbs = ts.dir.path() / "cache" / "thumbnails";
  fs::create_directories(root / "sub");
  fs::create_directories(thumbs);
  std::ofstream(root / "sub" / "a.jpg") << "a";
  std::ofstream(thumbs / "t.jpg") << "t";
  std::ofstream(ts.dir.path() / "outside.jpg") << "o";
  // One link leaves the roots and one leads from the thumbnails into Photos: where a link ends
  // decides, not where it lies.
  fs::create_symlink(ts.dir.path() / "outside.jpg", root / "escape.jpg");
  fs::create_symlink(root / "sub" / "a.jpg", thumbs / "inward.jpg");
  fs::create_directories(ts.dir.path() / "Photos2");
  std::ofstream(ts.dir.path() / "Photos2" / "b.jpg") << "b";
  // Only Photos is registered. The thumbnail directory is served without being added, and Photos2
  // stays outside.
  ASSERT_TRUE(ts.db().add_folder(root.string()).ok());

  struct Case {
    std::string path;
    std::optional<fs::path> served;
  } cases[] = {
      {(root / "sub" / "a.jpg").string(), root / "sub" / "a.jpg"},
      {(thumbs / "t.jpg").string(), thumbs / "t.jpg"},
      {(root / "sub" / ".." / "sub" / "a.jpg").string(), root / "sub" / "a.jpg"},
      {(thumbs / "inward.jpg").string(), root / "sub" / "a.jpg"},  // link to another root
      {(root / "escape.jpg").string(), std::nullopt},              // link out of every root
      {(root / ".." / "outside.jpg").string(), std::nullopt},
      {(ts.dir.path() / "Photos2" / "b.jpg").string(), std::nullopt},  // a sibling sharing a prefix
      {(ts.dir.path() / "db.sqlite").string(), std::nullopt},
      {(root / "sub").string(), std::nullopt},  // a directory
      {(root / "missing.jpg").string(), std::nullopt},
      {"Photos/sub/a.jpg", std::nullopt},  // relative
      {std::string((root / "sub" / "a.jpg").string()) + std::string(1, '\0') + "x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The path with a NUL inside would name the real a.jpg if it were cut there, so it must be
    // refused whole.
    auto got = app::resolve_asset(*ts.state, c.path);
    // canonical() is applied to the expected path too, as the temporary directory may itself lie
    // behind a link. It throws for missing files, so it runs only where a file is expected.
    EXPECT_EQ(got, c.served ? std::optional<fs::path>(fs::canonical(*c.served)) : std::nullopt) << c.path;
  }
}

TEST(AssetScope, ContentTypeByExtension) {
  EXPECT_STREQ(app::asset_content_type("a.JPG"), "image/jpeg");
  EXPECT_STREQ(app::asset_content_type("a.png"), "image/png");
  EXPECT_STREQ(app::asset_content_type("a"), "application/octet-stream");
}

}  // namespace
}  // namespace kavo
