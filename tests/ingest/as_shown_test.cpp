// Pictures as the file shows them, checked against ImageMagick's own decode:
// transparent art flattened over the thumbnails' grey, and files whose
// extension names another format than their content.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ingest/support/fixtures.h"
#include "ingest/support/magick.h"
#include "media/image_decode.h"
#include "media/image_input.h"
#include "media/thumbnail.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavo;

namespace {

// ImageMagick's decode of `file` as 8-bit RGB, after `options`.
test::Picture magick_rgb(const fs::path& file, const std::string& options, const fs::path& scratch) {
  const fs::path out = scratch / (file.filename().string() + ".pam");
  std::string err;
  EXPECT_TRUE(test::run("convert " + file.string() + " " + options + " -alpha off -depth 8 PAM:" + out.string(), &err))
      << err;
  return test::read_pam(out);
}

}  // namespace

// Black and white art on a clear background, the clear pixels black (as
// most tools store them) and a band half clear: in the thumbnail each
// region is what ImageMagick shows flattened over the same grey.
TEST(AsShown, TransparentArtIsFlattenedOverGrey) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  test::TempDir t;
  constexpr int kSide = 360;  // the thumbnail's own size: no resampling
  for (int art : {0, 255}) {
    SCOPED_TRACE(art ? "white art" : "black art");
    std::vector<std::uint8_t> px(std::size_t(kSide) * kSide * 4, 0);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * kSide + x) * 4];
        const bool square = x >= 120 && x < 240 && y >= 120 && y < 240;
        const bool band = y < 60;
        if (square || band) p[0] = p[1] = p[2] = std::uint8_t(art);
        p[3] = square ? 255 : band ? 128 : 0;
      }
    const fs::path png = t.path() / (std::to_string(art) + ".png");
    test::write_pixels(png, kSide, kSide, 4, px);
    const test::Picture want = magick_rgb(png, "-background '#808080' -flatten", t.path());
    ASSERT_EQ(want.width, kSide);

    const fs::path thumb = t.path() / (std::to_string(art) + ".jpg");
    ASSERT_TRUE(media::generate_thumbnail(png.string(), thumb).ok());
    auto got = media::decode_image(thumb.string());
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->width, kSide);
    const struct {
      const char* region;
      int x, y;
    } points[] = {{"art", 180, 180}, {"clear", 60, 300}, {"half clear", 300, 30}};
    for (const auto& p : points) {
      SCOPED_TRACE(p.region);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(int(got->row(p.y)[p.x * got->bands + c]), want.at(p.x, p.y, c), 4);
    }
    // Both arts stand out from the clear background.
    EXPECT_GT(std::abs(want.at(180, 180, 0) - want.at(60, 300, 0)), 100);
  }
}

// A JPEG named .png and a PNG named .jpg decode as their content says, for
// the thumbnail and for the AI input alike.
TEST(AsShown, ContentNamesTheDecoderWhenTheExtensionsRefuses) {
  if (!test::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  test::TempDir t;
  const struct {
    const char* name;
    const char* made_as;
    int tolerance;  // ImageMagick's JPEG decode may round otherwise
  } cases[] = {{"jpeg.png", "made.jpg", 2}, {"png.jpg", "made.png", 0}, {"png.webp", "made2.png", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = t.path() / c.made_as;
    test::write_image(made, 96, 64);
    const fs::path file = t.path() / c.name;
    fs::rename(made, file);
    const test::Picture want = magick_rgb(file, "", t.path());
    ASSERT_EQ(want.width, 96);

    auto full = media::decode_image(file.string());
    ASSERT_TRUE(full.ok()) << full.error();
    auto ai = media::decode_rgb8(file);
    ASSERT_TRUE(ai.ok()) << ai.error();
    ASSERT_EQ(full->width, 96);
    ASSERT_EQ(ai->width, 96);
    int worst = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x)
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, std::abs(int(full->row(y)[x * full->bands + k]) - want.at(x, y, k)));
          worst = std::max(worst, std::abs(int(ai->pixels[(std::size_t(y) * 96 + x) * 3 + k]) - want.at(x, y, k)));
        }
    EXPECT_LE(worst, c.tolerance);
    const fs::path thumb = t.path() / (std::string(c.name) + ".thumb.jpg");
    EXPECT_TRUE(media::generate_thumbnail(file.string(), thumb).ok());
  }
}
