/*
 * Compares the assets built into the program with the files they come from, found under
 * KAVO_SOURCE_DIR or else the working directory. The tests pin the table's order, check that each
 * entry unpacks to its source, and cover content types, exact path lookup, the bridge script and
 * the icon's size.
 */
#include "shell/assets/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavo::shell {
namespace {

// A file that cannot be opened gives an empty string, so a wrong source directory shows up as a
// mismatch in the comparing tests.
std::string source_file(const std::string& rel) {
  const char* src = std::getenv("KAVO_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(src ? src : ".") / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, TableHoldsTheNineFilesInOrder) {
  std::vector<std::string> paths;
  for (const auto& e : embedded_assets()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/styles.css", "/error.html", "/icon.png", "/app.js",
                                             "/locales/en-US.json", "/index.html",
                                             "/locales/zh-CN.json", "/i18n.js",
                                             "/locales/messages.js"}));
}

TEST(Assets, EveryFileDecompressesToItsSource) {
  for (const auto& e : embedded_assets()) {
    auto a = find_asset(e.path);
    ASSERT_TRUE(a) << e.path;
    // Table paths start with a slash, so "/app.js" becomes "ui/app.js".
    EXPECT_EQ(a->bytes, source_file("ui" + std::string(e.path))) << e.path;
    EXPECT_EQ(a->bytes.size(), e.served_size);
    EXPECT_LT(e.stored_size, e.served_size) << e.path;
  }
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},          {"/error.html", "text/html"},
      {"/app.js", "text/javascript"},        {"/locales/messages.js", "text/javascript"},
      {"/styles.css", "text/css"},           {"/icon.png", "image/png"},
      {"/locales/en-US.json", "application/json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_content_type_for(c.path), c.type) << c.path;
    EXPECT_EQ(find_asset(c.path)->content_type, c.type) << c.path;
  }
  EXPECT_EQ(asset_content_type_for("/README"), "application/octet-stream");
  // The dot belongs to a directory here, so it must not count as the file's extension.
  EXPECT_EQ(asset_content_type_for("/a.js/b"), "application/octet-stream");
}

// Paths are matched as they stand: no case folding, no default page, and no resolving of "." or
// "..", even where the resolved path would name an embedded file.
TEST(Assets, LookupIsExact) {
  for (const char* p : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/./index.html",
                        "/../ui/index.html", "/locales/../index.html", "/missing.js"})
    EXPECT_FALSE(find_asset(p)) << p;
}

TEST(Assets, BridgeScriptIsTheSource) {
  EXPECT_EQ(std::string(bridge_script()), source_file("src/shell/bridge.js"));
}

TEST(Assets, IconIsThe512PxPng) {
  auto icon = find_asset("/icon.png");
  ASSERT_TRUE(icon);
  // The two sizes below are read from bytes 16 to 23.
  ASSERT_GT(icon->bytes.size(), 24u);
  EXPECT_EQ(icon->bytes.substr(1, 3), "PNG");
  // PNG stores its numbers with the high byte first: 00 00 02 00 gives 2 << 8, which is 512.
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(icon->bytes.data()) + at;
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 512);  // IHDR width
  EXPECT_EQ(be32(20), 512);  // IHDR height
}

}  // namespace
}  // namespace kavo::shell
