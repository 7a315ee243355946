// Bitmaps written by ImageMagick rather than by the tests' own writer, in
// the layouts it makes (BMP2, BMP3 and BMP4 headers; 8, 16, 24 and 32 bits;
// bit fields with and without alpha) and each also stored top-down, read
// back pixel by pixel against the picture they were made from, through
// every path that decodes a BMP: the full-size decoder (thumbnails, reject
// metrics), the AI input and the thumbnail itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// An odd width pads every row; each pixel differs from every other, rows
// above all (green steps by 50), so a flip or a mirror cannot go unseen.
constexpr int kW = 7, kH = 5;

std::uint8_t ref_sample(int x, int y, int c) {
  switch (c) {
    case 0: return std::uint8_t(x * 36 + 10);
    case 1: return std::uint8_t(y * 50 + 20);
    case 2: return std::uint8_t(x * 11 + y * 29 + 3);
    default: return std::uint8_t(255 - x * 15 - y * 20);
  }
}

// The reference as a PAM file (RGB + alpha), ImageMagick's input.
void write_reference(const fs::path& p) {
  std::ostringstream s;
  s << "P7\nWIDTH " << kW << "\nHEIGHT " << kH << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 4; ++c) s << char(ref_sample(x, y, c));
  test::write_bytes(p, s.str());
}

using test::Picture;
using test::read_pam;
using test::run;

std::uint32_t rd32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// The same file stored top-down: the height negated and the rows reversed.
std::string to_top_down(const std::string& b) {
  const std::uint32_t offset = rd32(b, 10);
  const auto h = std::int32_t(rd32(b, 22));
  const int bpp = std::uint8_t(b[28]) | std::uint8_t(b[29]) << 8;
  const std::size_t stride = ((std::size_t(rd32(b, 18)) * bpp + 31) / 32) * 4;
  std::string out = b;
  const auto neg = std::uint32_t(-h);
  for (int i = 0; i < 4; ++i) out[22 + i] = char((neg >> (8 * i)) & 255);
  for (int y = 0; y < h; ++y)
    out.replace(offset + stride * std::size_t(h - 1 - y), stride, b, offset + stride * std::size_t(y), stride);
  return out;
}

struct BmpCase {
  const char* name;
  const char* options;  // ImageMagick's, before the output name
  int header;           // bytes of the info header the file must carry
  int bits;
  bool alpha;          // the decoder keeps an alpha band
  bool alpha_checked;  // compared too (a 1-bit alpha is a threshold)
  int tolerance;       // one step of the file's fewest bits per channel
  bool top_down;       // also stored top-down (not for the OS/2 header)
};

const BmpCase kCases[] = {
    {"bmp2 24-bit", "-alpha off BMP2:", 12, 24, false, false, 0, false},
    {"bmp3 24-bit", "-alpha off BMP3:", 40, 24, false, false, 0, true},
    {"bmp3 32-bit", "-define bmp3:alpha=true BMP3:", 40, 32, false, false, 0, true},
    {"bmp3 8-bit palette", "-alpha off -type Palette -compress None BMP3:", 40, 8, false, false, 0, true},
    {"bmp3 8-bit RLE", "-alpha off -type Palette -compress RLE BMP3:", 40, 8, false, false, 0, false},
    {"bmp4 24-bit", "-alpha off BMP:", 124, 24, false, false, 0, true},
    {"bmp4 32-bit alpha", "BMP:", 124, 32, true, true, 0, true},
    {"bmp4 8-bit palette", "-alpha off -type Palette -compress None BMP:", 124, 8, false, false, 0, true},
    {"bmp4 RGB565", "-alpha off -define bmp:subtype=RGB565 BMP:", 124, 16, false, false, 9, true},
    {"bmp4 RGB555", "-alpha off -define bmp:subtype=RGB555 BMP:", 124, 16, false, false, 9, true},
    {"bmp4 ARGB1555", "-define bmp:subtype=ARGB1555 BMP:", 124, 16, true, false, 9, true},
    {"bmp4 ARGB4444", "-define bmp:subtype=ARGB4444 BMP:", 124, 16, true, true, 17, true},
};

// Compares `bands` samples per pixel of decoded rows against the expected
// picture; stops at the first differing pixel, naming it.
::testing::AssertionResult same_pixels(const Picture& want, const std::uint8_t* got, int got_w, int got_h,
                                       int got_bands, int bands, int tolerance) {
  if (got_w != want.width || got_h != want.height)
    return ::testing::AssertionFailure() << "size " << got_w << "x" << got_h << ", want " << want.width << "x"
                                         << want.height;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x)
      for (int c = 0; c < bands; ++c) {
        const int g = got[(std::size_t(y) * got_w + x) * got_bands + c], w = want.at(x, y, c);
        if (std::abs(g - w) > tolerance)
          return ::testing::AssertionFailure()
                 << "pixel (" << x << ", " << y << ") band " << c << ": " << g << ", want " << w;
      }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Bmp, ImageMagickFilesDecodePixelForPixel) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick's convert is not installed (scripts/setup installs it)";
  test::TempDir t;
  const fs::path ref = t.path() / "ref.pam";
  write_reference(ref);
  Picture want{kW, kH, 4, {}};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int k = 0; k < 4; ++k) want.samples.push_back(ref_sample(x, y, k));
  int n = 0;
  for (const auto& c : kCases) {
    for (bool top_down : {false, true}) {
      if (top_down && !c.top_down) continue;
      SCOPED_TRACE(std::string(c.name) + (top_down ? ", top-down" : ", bottom-up"));
      const std::string stem = "f" + std::to_string(n++);
      const fs::path bmp = t.path() / (stem + ".bmp");
      std::string err;
      ASSERT_TRUE(run("convert " + ref.string() + " " + c.options + bmp.string(), &err)) << err;
      std::string bytes = test::read_bytes(bmp);
      ASSERT_GE(bytes.size(), 54u);
      // The layout is the one the case names, and ImageMagick wrote it
      // bottom-up (a positive height).
      ASSERT_EQ(rd32(bytes, 14), std::uint32_t(c.header));
      const int bits = c.header == 12 ? std::uint8_t(bytes[24]) : std::uint8_t(bytes[28]);
      ASSERT_EQ(bits, c.bits);
      if (c.header != 12) {
        ASSERT_GT(std::int32_t(rd32(bytes, 22)), 0);
      }
      if (top_down) test::write_bytes(bmp, to_top_down(bytes));

      // Where no bits were lost, ImageMagick reads the file as the
      // reference: the file, top-down ones included, holds the picture.
      if (c.tolerance == 0) {
        const fs::path back = t.path() / (stem + ".pam");
        ASSERT_TRUE(run("convert " + bmp.string() + " PAM:" + back.string(), &err)) << err;
        const Picture im = read_pam(back);
        ASSERT_GE(im.depth, 3);
        ASSERT_TRUE(same_pixels(want, im.samples.data(), im.width, im.height, im.depth, 3, 0))
            << "ImageMagick's own reading";
      }

      auto full = media::decode_image(bmp.string());
      ASSERT_TRUE(full.ok()) << full.error();
      ASSERT_EQ(full->bands, c.alpha ? 4 : 3);
      EXPECT_TRUE(same_pixels(want, full->data.get(), full->width, full->height, full->bands,
                              c.alpha_checked ? 4 : 3, c.tolerance))
          << "decode_image";

      auto ai = media::decode_rgb8(bmp);
      ASSERT_TRUE(ai.ok()) << ai.error();
      EXPECT_TRUE(same_pixels(want, ai->pixels.data(), ai->width, ai->height, 3, 3, c.tolerance))
          << "decode_rgb8 (AI input)";

      // The thumbnail enlarges each pixel to a block of about 51 x 51; the
      // centre of each block keeps its colour within the JPEG's error.
      const fs::path thumb = t.path() / "thumbs" / (stem + ".jpg");
      auto made = media::generate_thumbnail(bmp.string(), thumb);
      ASSERT_TRUE(made.ok()) << made.error();
      auto th = media::decode_image(thumb.string());
      ASSERT_TRUE(th.ok()) << th.error();
      ASSERT_EQ(th->bands, 3);
      // Alpha is flattened over the thumbnails' grey.
      Picture flat{kW, kH, 3, {}};
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int k = 0; k < 3; ++k) {
            const std::uint8_t* p = full->row(y) + std::size_t(x) * full->bands;
            const int a = full->bands == 4 ? p[3] : 255;
            flat.samples.push_back(std::uint8_t((p[k] * a + media::kThumbBackground * (255 - a) + 127) / 255));
          }
      Picture centres{kW, kH, 3, {}};
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const int tx = (2 * x + 1) * th->width / (2 * kW), ty = (2 * y + 1) * th->height / (2 * kH);
          const std::uint8_t* p = th->row(ty) + std::size_t(tx) * 3;
          centres.samples.insert(centres.samples.end(), p, p + 3);
        }
      EXPECT_TRUE(same_pixels(flat, centres.samples.data(), kW, kH, 3, 3, 12)) << "thumbnail block centres";
    }
  }
}

namespace {

// A 7 x 5 bitmap of 16 palette colours whose run-length data (RLE4 or RLE8)
// uses every code: runs, absolute runs with and without padding, a delta
// that skips pixels, ends of line and the end of the bitmap.
std::string rle_bmp(bool four) {
  std::string data;
  auto bytes = [&data](std::initializer_list<int> b) {
    for (int v : b) data += char(v);
  };
  if (four) {
    bytes({3, 0x12, 0, 4, 0x34, 0x56, 0, 0});        // 1 2 1 | 3 4 5 6
    bytes({7, 0x78, 0, 0});                          // 7 8 7 8 7 8 7
    bytes({1, 0x90, 0, 2, 2, 1, 2, 0xAB, 0, 0});     // 9, then two on at the row above: 10 11
    bytes({0, 3, 0xCD, 0xE0, 4, 0xF1, 0, 1});        // 12 13 14 | 15 1 15 1, end
  } else {
    bytes({3, 1, 0, 4, 3, 4, 5, 6, 0, 0});
    bytes({5, 7, 0, 3, 8, 9, 10, 0, 0, 0});          // an odd absolute run is padded
    bytes({1, 9, 0, 2, 2, 1, 2, 11, 0, 0});
    bytes({0, 3, 12, 13, 14, 0, 4, 15, 0, 1});
  }
  std::string palette;
  for (int i = 0; i < 16; ++i) palette += {char((i * 37) & 255), char(255 - i * 15), char(i * 16), 0};
  const std::uint32_t offset = 14 + 40 + std::uint32_t(palette.size());
  std::string b = "BM";
  auto le = [&b](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 255);
  };
  le(offset + std::uint32_t(data.size()), 4);
  le(0, 4);
  le(offset, 4);
  le(40, 4);
  le(kW, 4);
  le(kH, 4);
  le(1, 2);
  le(four ? 4 : 8, 2);
  le(four ? 2 : 1, 4);
  le(std::uint32_t(data.size()), 4);
  le(2835, 4);
  le(2835, 4);
  le(16, 4);
  le(0, 4);
  return b + palette + data;
}

}  // namespace

TEST(Bmp, RunLengthDataDecodesAsImageMagickReadsIt) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick's convert is not installed (scripts/setup installs it)";
  test::TempDir t;
  for (bool four : {true, false}) {
    SCOPED_TRACE(four ? "RLE4" : "RLE8");
    const fs::path bmp = t.path() / (four ? "r4.bmp" : "r8.bmp");
    test::write_bytes(bmp, rle_bmp(four));
    const fs::path back = t.path() / (four ? "r4.pam" : "r8.pam");
    std::string err;
    ASSERT_TRUE(run("convert " + bmp.string() + " -depth 8 PAM:" + back.string(), &err)) << err;
    const Picture im = read_pam(back);
    ASSERT_GE(im.depth, 3);
    ASSERT_EQ(im.width, kW);
    ASSERT_EQ(im.height, kH);

    auto full = media::decode_image(bmp.string());
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_TRUE(same_pixels(im, full->data.get(), full->width, full->height, full->bands, 3, 0)) << "decode_image";
    auto ai = media::decode_rgb8(bmp);
    ASSERT_TRUE(ai.ok()) << ai.error();
    EXPECT_TRUE(same_pixels(im, ai->pixels.data(), ai->width, ai->height, 3, 3, 0)) << "decode_rgb8";
  }
}

// Cut or lying run-length data never reads or writes out of bounds: every
// cut and every changed byte of the data gives pixels or an error.
TEST(Bmp, DamagedRunLengthDataIsSafe) {
  for (bool four : {true, false}) {
    const std::string good = rle_bmp(four);
    const std::size_t data_at = 14 + 40 + 64;
    for (std::size_t cut = data_at; cut < good.size(); ++cut) {
      auto r = media::decode_bmp(reinterpret_cast<const std::uint8_t*>(good.data()), cut);
      if (r.ok()) {
        EXPECT_EQ(r->width * r->height, kW * kH);
      }
    }
    for (std::size_t at = data_at; at < good.size(); ++at)
      for (int v : {0, 1, 2, 3, 0x7F, 0xFF}) {
        std::string bad = good;
        bad[at] = char(v);
        auto r = media::decode_bmp(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
        if (r.ok()) {
        EXPECT_EQ(r->width * r->height, kW * kH);
      }
      }
  }
}
