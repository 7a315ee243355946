// One row per file extension: what each caller of the image formats does
// with a real file of that kind, all in one process (so a start-up of the
// image library by one caller cannot change what another one decodes).
#include <gtest/gtest.h>

#include <string>

#include "media/image_input.h"
#include "ingest/support/fixtures.h"
#include "app/asset_scope.h"
#include "ingest/scanner.h"
#include "support/temp_dir.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

enum class Make { Image, Bmp, Bytes, JpegRenamed };

struct FormatCase {
  const char* name;
  Make make;
  bool scanned;      // the scanner admits the extension
  bool thumbnailed;  // the thumbnailer decodes it
  bool embedded;     // the AI input decodes it
  const char* content_type;
};

const FormatCase kCases[] = {
    {"a.jpg", Make::Image, true, true, true, "image/jpeg"},
    {"a.jpeg", Make::Image, true, true, true, "image/jpeg"},
    {"b.JPG", Make::Image, true, true, true, "image/jpeg"},
    {"a.png", Make::Image, true, true, true, "image/png"},
    {"a.gif", Make::Image, true, true, true, "image/gif"},
    {"a.bmp", Make::Bmp, true, true, true, "image/bmp"},
    {"b.BMP", Make::Bmp, true, true, true, "image/bmp"},
    {"a.tif", Make::Image, true, true, true, "image/tiff"},
    {"a.tiff", Make::Image, true, true, true, "image/tiff"},
    {"a.webp", Make::Image, true, true, true, "image/webp"},
    {"a.heic", Make::Image, true, false, true, "image/heic"},
    {"a.heif", Make::Image, true, false, true, "image/heif"},
    {"a.raw", Make::Bytes, true, false, false, "application/octet-stream"},
    {"a.jpe", Make::JpegRenamed, false, false, true, "application/octet-stream"},
    {"a.jfif", Make::JpegRenamed, false, false, true, "application/octet-stream"},
    {"a.svg", Make::Bytes, false, false, false, "image/svg+xml"},
    {"a.txt", Make::Bytes, false, false, false, "application/octet-stream"},
    {"noext", Make::Bytes, false, false, false, "application/octet-stream"},
};

std::string extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

TEST(ImageFormats, EveryCallerAgreesWithTheFormatTable) {
  test::TempDir t;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path src = t.path() / c.name;
    switch (c.make) {
      case Make::Image: test::write_image(src, 40, 30); break;
      case Make::Bmp: test::write_bmp(src, 40, 30, 24); break;
      case Make::Bytes: test::write_bytes(src, "not an image"); break;
      case Make::JpegRenamed:
        test::write_image(t.path() / "tmp.jpg", 40, 30);
        fs::rename(t.path() / "tmp.jpg", src);
        break;
    }
    EXPECT_EQ(ingest::is_image_extension(extension(c.name)), c.scanned);
    auto thumb = media::generate_thumbnail(src.string(), t.path() / "thumbs" / (std::string(c.name) + ".jpg"));
    EXPECT_EQ(thumb.ok(), c.thumbnailed) << (thumb.ok() ? "" : thumb.error());
    auto tensor = media::image_tensor(src);
    EXPECT_EQ(tensor.ok(), c.embedded) << (tensor.ok() ? "" : tensor.error());
    EXPECT_STREQ(app::asset_content_type(src), c.content_type);
  }
}

// The thumbnailer starts the image library with its untrusted loaders
// blocked; the AI input must still read BMP files afterwards.
TEST(ImageFormats, BmpEmbedsAfterAThumbnailWasMade) {
  test::TempDir t;
  fs::path png = t.path() / "first.png";
  test::write_image(png, 64, 48);
  ASSERT_TRUE(media::generate_thumbnail(png.string(), t.path() / "thumbs" / "first.jpg").ok());

  fs::path bmp = t.path() / "later.bmp";
  test::write_bmp(bmp, 64, 48, 24);
  auto tensor = media::image_tensor(bmp);
  ASSERT_TRUE(tensor.ok()) << tensor.error();
  EXPECT_EQ(tensor->size(), media::kImageTensorLen);
}
