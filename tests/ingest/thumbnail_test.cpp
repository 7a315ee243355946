#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <tuple>

#include "ingest/support/fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "media/image_decode.h"
#include "media/image_input.h"
#include "media/jpeg_decode.h"
#include "media/thumbnail.h"

namespace fs = std::filesystem;
using namespace kavo;
using kavo::test::TempDir;

// Names from the path, the size and the time to the nanosecond, and none of
// the names of earlier rules (9e5b6ac9409006ee: upright by seconds alone;
// b0de0e93fd739df3, 501cb1f806c17348: stored pixels), never served again.
TEST(ThumbnailPath, NamesFromPathSizeAndTime) {
  const fs::path dir = "/cache";
  const media::FileStamp base{5000, 1700000000, 250};
  struct Case {
    const char* what;
    std::string path;
    media::FileStamp stamp;
    const char* name;
  };
  const Case cases[] = {
      {"the base", "/photos/a.jpg", base, "6e5ca637ebfe9cf2.jpg"},
      {"one byte more", "/photos/a.jpg", {5001, 1700000000, 250}, "83a25d80e72afeb0.jpg"},
      {"a second later", "/photos/a.jpg", {5000, 1700000001, 250}, "bd3a185fc2a49590.jpg"},
      {"a nanosecond later", "/photos/a.jpg", {5000, 1700000000, 251}, "715ef0b50599ab59.jpg"},
      {"before 1970", "/photos/a.jpg", {5000, -14182940, 0}, "194f8253837be1ef.jpg"},
      {"another case", "/photos/A.jpg", base, "f7f379e4eb9ba270.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(media::thumbnail_path(dir, c.path, c.stamp), dir / c.name);
  }
}

TEST(FitInside, RoundsAndKeepsAtLeastOnePixel) {
  struct Case { int w, h, ew, eh; };
  for (auto c : {Case{100, 50, 360, 180}, Case{4000, 3000, 360, 270}, Case{1, 10000, 1, 360},
                 Case{360, 360, 360, 360}, Case{6000, 4000, 360, 240}}) {
    auto s = media::fit_inside(c.w, c.h, 360, 360);
    EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h;
  }
}

// Every admitted extension either decodes to a 360-box JPEG or fails, as the
// extension says; a file its extension's loader refuses is read as its
// content says.
TEST(GenerateThumbnail, FormatsByExtension) {
  TempDir t;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool ok;
    int w, h;
  };
  std::vector<Case> cases = {
      {"a.jpg", [](auto& p) { test::write_image(p, 800, 600); }, true, 360, 270},
      {"a.JPEG", [](auto& p) { test::write_image(p, 4000, 3000); }, true, 360, 270},
      {"rgba.png", [](auto& p) { test::write_image(p, 200, 100, 4); }, true, 360, 180},
      {"grey.png", [](auto& p) { test::write_image(p, 100, 200, 1); }, true, 180, 360},
      {"grey_alpha.png", [](auto& p) { test::write_image(p, 100, 100, 2); }, true, 360, 360},
      {"deep.png", [](auto& p) { test::write_image(p, 720, 360, 3, 1, true); }, true, 360, 180},
      {"deep_grey.tif", [](auto& p) { test::write_image(p, 720, 360, 1, 1, true); }, true, 360, 180},
      {"a.gif", [](auto& p) { test::write_image(p, 90, 45); }, true, 360, 180},
      {"a.tiff", [](auto& p) { test::write_image(p, 300, 300); }, true, 360, 360},
      {"a.webp", [](auto& p) { test::write_image(p, 500, 250, 4); }, true, 360, 180},
      {"b24.bmp", [](auto& p) { test::write_bmp(p, 64, 32, 24); }, true, 360, 180},
      {"b8.bmp", [](auto& p) { test::write_bmp(p, 33, 33, 8); }, true, 360, 360},
      {"b32.bmp", [](auto& p) { test::write_bmp(p, 721, 361, 32); }, true, 360, 180},
      {"a.heic", [](auto& p) { test::write_image(p, 64, 64); }, false, 0, 0},
      {"a.raw", [](auto& p) { test::write_bytes(p, "raw bytes"); }, false, 0, 0},
      {"jpeg_named.png", [](auto& p) {
         test::write_image(p.parent_path() / "tmp.jpg", 64, 64);
         fs::rename(p.parent_path() / "tmp.jpg", p);
       }, true, 360, 360},
      {"png_named.jpg", [](auto& p) {
         test::write_image(p.parent_path() / "tmp.png", 64, 32);
         fs::rename(p.parent_path() / "tmp.png", p);
       }, true, 360, 180},
      {"text_named.png", [](auto& p) { test::write_bytes(p, "just some text, no picture"); }, false, 0, 0},
      {"corrupt.jpg", [](auto& p) { test::write_bytes(p, std::string(4096, 'x')); }, false, 0, 0},
      {"truncated.jpg", [](auto& p) {
         test::write_image(p, 800, 600);
         auto b = test::read_bytes(p);
         test::write_bytes(p, b.substr(0, b.size() / 3));
       }, false, 0, 0},
      {"corrupt.bmp", [](auto& p) { test::write_bytes(p, "BM" + std::string(20, '\x01')); }, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = t.path() / c.name;
    c.make(src);
    fs::path thumb = t.path() / "cache" / "thumbnails" / (c.name + ".jpg");
    auto r = media::generate_thumbnail(src.string(), thumb);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(test::image_size(thumb), std::make_pair(c.w, c.h));
      auto b = test::read_bytes(thumb);
      ASSERT_GE(b.size(), 4u);
      EXPECT_EQ(b.substr(0, 2), "\xFF\xD8");
    } else {
      EXPECT_FALSE(fs::exists(thumb));
      EXPECT_FALSE(r.error().empty());
    }
  }
  // No temporary file is left behind by the successful ones.
  for (auto& e : fs::directory_iterator(t.path() / "cache" / "thumbnails"))
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
}

// A file that does not decode fails with the image library's own words, also
// while other decodes run: of good files, and the AI input failing on the
// same file at the same moment (the library has one error buffer for all).
TEST(GenerateThumbnail, FailureCarriesTheImageLibrarysText) {
  TempDir t;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string words;
  };
  std::vector<Case> cases = {
      {"garbage.jpg", [](auto& p) { test::write_bytes(p, std::string(4096, 'x')); }, "VipsJpeg: Not a JPEG file"},
      {"truncated.jpg", [](auto& p) {
         test::write_image(p, 800, 600);
         auto b = test::read_bytes(p);
         test::write_bytes(p, b.substr(0, b.size() / 3));
       }, "VipsJpeg: Premature end of input file"},
      {"garbage.png", [](auto& p) { test::write_bytes(p, std::string(4096, 'x')); }, "Not a PNG file"},
  };
  const fs::path good_jpg = t.path() / "good.jpg", good_png = t.path() / "good.png";
  test::write_image(good_jpg, 1600, 1200);
  test::write_image(good_png, 640, 480);
  std::vector<std::string> alone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(t.path() / c.name);
    auto r = media::generate_thumbnail((t.path() / c.name).string(), t.path() / "out" / "bad.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.words), std::string::npos) << r.error();
    alone.push_back(r.error());
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path bad = t.path() / cases[i].name;
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int k = 0; k < 4; ++k)
      others.emplace_back([&, k] {
        const fs::path thumb = t.path() / "out" / ("good" + std::to_string(k) + ".jpg");
        while (!stop) {
          if (k % 2)
            EXPECT_TRUE(media::generate_thumbnail((k == 1 ? good_jpg : good_png).string(), thumb).ok());
          else
            EXPECT_TRUE(media::decode_rgb8(k == 0 ? good_jpg : good_png).ok());
        }
      });
    // The AI input fails on a garbage file too (a truncated one it reads
    // with a warning, which would be a message of the same moment).
    if (cases[i].name.starts_with("garbage"))
      others.emplace_back([&] {
        while (!stop) EXPECT_FALSE(media::decode_rgb8(bad).ok());
      });
    for (int k = 0; k < 40; ++k) {
      auto r = media::generate_thumbnail(bad.string(), t.path() / "out" / "bad.jpg");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), alone[i]);
    }
    stop = true;
    for (auto& th : others) th.join();
  }

  // The log line of get_thumbnail carries the same words.
  const std::string src = (t.path() / "garbage.jpg").string();
  EXPECT_EQ(*media::get_thumbnail_for(t.path(), src), "");
  auto lines = test::log_lines_with("thumb gen failed for " + src + ": ");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(alone[0]), std::string::npos) << lines.front();
}

// The duplicate finder relies on this: metadata never reaches the thumbnail.
TEST(GenerateThumbnail, SamePixelsGiveSameBytesWhateverTheMetadata) {
  TempDir t;
  fs::path a = t.path() / "a.jpg", b = t.path() / "b.jpg";
  test::write_image(a, 1200, 800);
  fs::copy_file(a, b);
  // Orientation 1 says "as stored": metadata that leaves the picture alone.
  test::write_exif(b, {.lens_raw = std::string("Some Lens\0", 10), .focal = {{35, 1}}, .make = "Maker",
                       .orientation = 1});
  ASSERT_NE(test::read_bytes(a), test::read_bytes(b));
  ASSERT_TRUE(media::generate_thumbnail(a.string(), t.path() / "ta.jpg").ok());
  ASSERT_TRUE(media::generate_thumbnail(b.string(), t.path() / "tb.jpg").ok());
  EXPECT_EQ(test::read_bytes(t.path() / "ta.jpg"), test::read_bytes(t.path() / "tb.jpg"));
  EXPECT_EQ(test::image_size(t.path() / "tb.jpg"), std::make_pair(360, 240));
}

// A write that fails, at the rename (a directory holds the thumbnail's name)
// or on the way (the file size limit, as a full disk), leaves no temporary
// file behind.
TEST(GenerateThumbnail, FailedWriteLeavesNoTemporaryFile) {
  TempDir t;
  const fs::path src = t.path() / "noisy.png";
  test::write_image(src, 900, 600);
  struct Case {
    const char* name;
    std::function<void(const fs::path& thumb)> arrange;
    bool limit_file_size;
  };
  const Case cases[] = {
      {"rename fails", [](const fs::path& thumb) { fs::create_directories(thumb / "x"); }, false},
      {"write fails", [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path() / c.name;
    const fs::path thumb = dir / "0123456789abcdef.jpg";
    fs::create_directories(dir);
    c.arrange(thumb);
    Status r;
    if (c.limit_file_size) {
      struct rlimit old;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = old;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      r = media::generate_thumbnail(src.string(), thumb);
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    } else {
      r = media::generate_thumbnail(src.string(), thumb);
    }
    EXPECT_FALSE(r.ok());
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// At start, temporary files of processes that are gone, and old ones, go;
// those of a live process (a second instance) and thumbnails stay.
TEST(StrayTempFiles, RemovedUnlessTheirWriterLives) {
  TempDir t;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string live = std::to_string(::getppid()), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool stays;
  };
  const Case cases[] = {
      {"aaaaaaaaaaaaaaaa.tmp" + std::to_string(gone) + "_3", false, false},
      {"bbbbbbbbbbbbbbbb.tmp" + live + "_0", false, true},
      {"cccccccccccccccc.tmp" + live + "_12", true, false},
      {"dddddddddddddddd.tmp" + self + "_7", false, true},
      {"eeeeeeeeeeeeeeee.jpg", true, true},
      {"ffffffffffffffff.tmp" + std::to_string(gone) + "_x", false, true},
  };
  const std::int64_t now = std::int64_t(::time(nullptr));
  for (const auto& c : cases) {
    test::write_bytes(t.path() / c.name, "partial");
    test::touch(t.path() / c.name, c.old ? now - 7200 : now - 5);
  }
  EXPECT_EQ(media::remove_stray_temp_files(t.path()), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(t.path() / c.name), c.stays) << c.name;
}

// A landscape picture stored with a red top-left corner, tagged with each
// orientation: the thumbnail and the model input stand as the camera meant,
// with the red corner where the turn puts it.
TEST(Orientation, ThumbnailAndModelInputStandUpright) {
  TempDir t;
  constexpr int W = 120, H = 80, R = 24;
  std::vector<std::uint8_t> px(std::size_t(W) * H * 3, 128);
  for (int y = 0; y < R; ++y)
    for (int x = 0; x < R; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * W + x) * 3];
      p[0] = 230, p[1] = 20, p[2] = 20;
    }
  enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
  struct Case {
    int orientation;
    int thumb_w, thumb_h;
    Corner red;
  };
  const Case cases[] = {
      {1, 360, 240, TopLeft},
      {3, 360, 240, BottomRight},
      {6, 240, 360, TopRight},
      {8, 240, 360, BottomLeft},
  };
  auto is_red = [](const std::uint8_t* p) { return p[0] > 180 && p[1] < 80 && p[2] < 80; };
  for (const char* ext : {"jpg", "tif", "webp"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(c.orientation));
      const fs::path src = t.path() / ("o" + std::to_string(c.orientation) + "." + ext);
      test::write_pixels(src, W, H, 3, px);
      test::ExifFields exif;
      exif.orientation = c.orientation;
      test::write_exif(src, exif);

      const fs::path thumb = t.path() / "thumbs" / (src.filename().string() + ".jpg");
      ASSERT_TRUE(media::generate_thumbnail(src.string(), thumb).ok());
      auto th = media::decode_image(thumb.string());
      ASSERT_TRUE(th.ok()) << th.error();
      ASSERT_EQ(std::make_pair(th->width, th->height), std::make_pair(c.thumb_w, c.thumb_h));
      ASSERT_EQ(th->bands, 3);
      const int m = 20;  // well inside the 72-pixel red square
      const std::pair<int, int> at[] = {{m, m}, {th->width - 1 - m, m}, {th->width - 1 - m, th->height - 1 - m},
                                        {m, th->height - 1 - m}};
      for (int k = 0; k < 4; ++k) {
        const std::uint8_t* p = th->row(at[k].second) + std::size_t(at[k].first) * 3;
        EXPECT_EQ(is_red(p), k == c.red) << "thumbnail corner " << k;
      }

      auto tensor = media::image_tensor(src);
      ASSERT_TRUE(tensor.ok()) << tensor.error();
      const int s = media::kImageSide, n = 12;
      const std::pair<int, int> in_at[] = {{n, n}, {s - 1 - n, n}, {s - 1 - n, s - 1 - n}, {n, s - 1 - n}};
      const std::size_t plane = std::size_t(s) * s;
      for (int k = 0; k < 4; ++k) {
        const std::size_t i = std::size_t(in_at[k].second) * s + std::size_t(in_at[k].first);
        const bool red = (*tensor)[i] > 0.5f && (*tensor)[plane + i] < -0.5f;
        EXPECT_EQ(red, k == c.red) << "model input corner " << k;
      }
    }
}

namespace jpeg_cases {

// Smooth ramps with noise on top, so that every scale and every subsampling
// decodes to different pixels.
VipsImage* picture(int w, int h, int bands) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * bands);
  std::uint32_t r = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) {
        r = r * 1103515245u + 12345u;
        px[(std::size_t(y) * w + x) * bands + b] = std::uint8_t((x * 255 / w + y * (b + 1) * 97 / h + (r >> 27)) & 255);
      }
  return vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
}

struct Case {
  std::string name;
  int w, h, bands;
  int quality;           // 90 or more: no chroma subsampling
  bool progressive, restarts;
  std::optional<int> orientation;
  bool exif_without_orientation;
  int thumb_shrink, input_shrink;  // the shrinks the two decodes must pick
  bool direct;                     // libjpeg takes it itself
};

void write(const fs::path& path, const Case& c) {
  VipsImage* img = picture(c.w, c.h, c.bands);
  VipsImage* typed = nullptr;
  const VipsInterpretation interp = c.bands == 1   ? VIPS_INTERPRETATION_B_W
                                    : c.bands == 4 ? VIPS_INTERPRETATION_CMYK
                                                   : VIPS_INTERPRETATION_sRGB;
  ASSERT_EQ(vips_copy(img, &typed, "interpretation", interp, nullptr), 0);
  ASSERT_EQ(vips_jpegsave(typed, path.c_str(), "Q", c.quality, "interlace", c.progressive, "restart_interval",
                          c.restarts ? 2 : 0, "strip", TRUE, nullptr),
            0)
      << vips_error_buffer();
  g_object_unref(typed);
  g_object_unref(img);
  if (c.orientation || c.exif_without_orientation) {
    test::ExifFields f;
    f.orientation = c.orientation;
    if (c.exif_without_orientation) f.make = "Maker";
    test::write_exif(path, f);
  }
}

// What the library's loader gives at `shrink`, upright, in sRGB when `rgb`.
std::vector<std::uint8_t> loader_pixels(const fs::path& path, int shrink, bool rgb, int* w, int* h) {
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_jpegload(path.c_str(), &img, "shrink", shrink, nullptr), 0) << vips_error_buffer();
  VipsImage* mem = vips_image_copy_memory(img);
  VipsImage* up = nullptr;
  EXPECT_EQ(vips_autorot(mem, &up, nullptr), 0);
  VipsImage* out = up;
  // The thumbnail's decode turns CMYK into sRGB too.
  if (rgb || vips_image_get_interpretation(up) == VIPS_INTERPRETATION_CMYK) {
    EXPECT_EQ(vips_colourspace(up, &out, VIPS_INTERPRETATION_sRGB, nullptr), 0);
  }
  std::size_t len = 0;
  auto* bytes = static_cast<std::uint8_t*>(vips_image_write_to_memory(out, &len));
  *w = vips_image_get_width(out);
  *h = vips_image_get_height(out);
  std::vector<std::uint8_t> v(bytes, bytes + len);
  g_free(bytes);
  if (out != up) g_object_unref(out);
  for (VipsImage* i : {up, mem, img}) g_object_unref(i);
  return v;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"420.jpg", 1600, 1200, 3, 75, false, false, {}, false, 4, 2, true},
      {"odd_420.jpg", 1203, 907, 3, 75, false, false, {}, false, 2, 2, true},
      {"odd_444.jpg", 2001, 1501, 3, 95, false, false, {}, false, 4, 2, true},
      {"progressive.jpg", 1203, 907, 3, 80, true, false, {}, false, 2, 2, true},
      {"restarts.jpg", 2001, 1501, 3, 80, false, true, {}, false, 4, 2, true},
      {"grey.jpg", 1203, 907, 1, 80, false, false, {}, false, 2, 2, true},
      {"small.jpg", 301, 203, 3, 80, false, false, {}, false, 1, 1, true},
      {"turned6.jpg", 1203, 907, 3, 75, false, false, 6, false, 2, 2, true},
      {"turned3.jpg", 2001, 1501, 1, 80, false, false, 3, false, 4, 2, true},
      {"flipped5.jpg", 1203, 907, 3, 95, false, false, 5, false, 2, 2, true},
      {"upright1.jpg", 1203, 907, 3, 75, false, false, 1, false, 2, 2, true},
      {"exif_no_orientation.jpg", 1203, 907, 3, 75, false, false, {}, true, 2, 2, false},
      {"cmyk.jpg", 1203, 907, 4, 80, false, false, {}, false, 2, 2, false},
  };
  return all;
}

}  // namespace jpeg_cases

// JPEGs decoded by libjpeg straight from memory give the library loader's
// pixels, scale and turn: thumbnails and model input stay what they were.
TEST(JpegDecode, GivesTheLoadersPixels) {
  TempDir t;
  for (const auto& c : jpeg_cases::cases()) {
    SCOPED_TRACE(c.name);
    const fs::path src = t.path() / c.name;
    jpeg_cases::write(src, c);
    int w = 0, h = 0, full_w = 0, full_h = 0;
    auto px = media::decode_image(src.string(), media::kThumbSize, media::kThumbSize, &full_w, &full_h);
    ASSERT_TRUE(px.ok()) << px.error();
    const bool turns = c.orientation && *c.orientation >= 5;
    EXPECT_EQ(std::make_pair(full_w, full_h), turns ? std::make_pair(c.h, c.w) : std::make_pair(c.w, c.h));
    auto want = jpeg_cases::loader_pixels(src, c.thumb_shrink, false, &w, &h);
    ASSERT_EQ(std::make_tuple(px->width, px->height, px->size()), std::make_tuple(w, h, want.size()));
    EXPECT_TRUE(std::memcmp(px->data.get(), want.data(), want.size()) == 0) << "thumbnail decode";

    auto rgb = media::decode_rgb8(src);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    want = jpeg_cases::loader_pixels(src, c.input_shrink, true, &w, &h);
    ASSERT_EQ(std::make_tuple(rgb->width, rgb->height), std::make_tuple(w, h));
    EXPECT_TRUE(rgb->pixels == want) << "model input decode";
  }
}

// Only clean 8-bit grey or colour files are taken; the rest stay with the
// loader, which reads the headers' size without a second open.
TEST(JpegDecode, LeavesOddFilesToTheLoader) {
  TempDir t;
  struct Odd {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool direct;
    int header_w;  // 0: the headers did not read
  };
  const std::vector<Odd> odd = {
      {"clean.jpg", [](auto& p) { test::write_image(p, 800, 600); }, true, 800},
      {"truncated.jpg", [](auto& p) {
         test::write_image(p, 800, 600);
         test::write_bytes(p, test::read_bytes(p).substr(0, test::read_bytes(p).size() / 3));
       }, false, 800},
      {"garbage.jpg", [](auto& p) { test::write_bytes(p, std::string(4096, 'x')); }, false, 0},
      {"headers_only.jpg", [](auto& p) { test::write_bytes(p, test::read_bytes(p.parent_path() / "clean.jpg").substr(0, 200)); },
       false, 0},
      {"empty.jpg", [](auto& p) { test::write_bytes(p, ""); }, false, 0},
      {"missing.jpg", [](auto&) {}, false, 0},
  };
  std::vector<Odd> all = odd;
  for (const auto& c : jpeg_cases::cases())
    all.push_back({c.name, [c](auto& p) { jpeg_cases::write(p, c); }, c.direct, c.w});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const fs::path src = t.path() / c.name;
    c.make(src);
    std::vector<std::uint8_t> buf;
    media::JpegHeader header;
    const bool taken = media::decode_jpeg_direct(
        src.string(), false, [](const media::JpegHeader&) { return 2; },
        [&buf](int w, int h, int bands) {
          buf.resize(std::size_t(w) * h * bands);
          return buf.data();
        },
        &header);
    EXPECT_EQ(taken, c.direct);
    EXPECT_EQ(header.width, c.header_w);
  }
}

TEST(Resample, AreaAveragingAndFlatImagesStayFlat) {
  media::Pixels p = media::Pixels::allocate(4, 1, 1);
  std::uint8_t v[4] = {0, 100, 200, 255};
  std::memcpy(p.data.get(), v, 4);
  auto half = media::resample(p, 2, 1, media::Filter::Area);
  EXPECT_EQ(half.data.get()[0], 50);
  EXPECT_EQ(half.data.get()[1], 228);  // (200 + 255) / 2 rounded
  auto one = media::resample(p, 1, 1, media::Filter::Area);
  EXPECT_EQ(one.data.get()[0], 139);  // 555 / 4 rounded
  media::Pixels flat = media::Pixels::allocate(7, 5, 3);
  std::memset(flat.data.get(), 77, flat.size());
  for (auto f : {media::Filter::Area, media::Filter::Triangle})
    for (auto [w, h] : {std::pair{3, 2}, std::pair{20, 13}}) {
      auto r = media::resample(flat, w, h, f);
      for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r.data.get()[i], 77);
    }
}

// On noise, against the filters written out plainly in double precision:
// each target pixel within one level of its exact weighted mean, at
// reductions, enlargements and mixes of the two, for every band count.
TEST(Resample, MatchesThePlainFilterOnNoise) {
  // Weights of source samples for target i along one axis of n_in -> n_out.
  auto weights = [](int n_in, int n_out, int i, media::Filter f) {
    std::vector<double> w(std::size_t(n_in), 0.0);
    const double scale = double(n_in) / n_out;
    if (n_out > n_in) {
      const double c = (i + 0.5) * scale - 0.5;
      const int j0 = int(std::floor(c));
      const double t = c - j0;
      w[std::size_t(std::clamp(j0, 0, n_in - 1))] += 1 - t;
      w[std::size_t(std::clamp(j0 + 1, 0, n_in - 1))] += t;
    } else if (f == media::Filter::Area) {
      for (int j = 0; j < n_in; ++j)
        w[std::size_t(j)] = std::max(0.0, std::min((i + 1) * scale, j + 1.0) - std::max(i * scale, double(j)));
    } else {
      const double c = (i + 0.5) * scale - 0.5;
      for (int j = 0; j < n_in; ++j) w[std::size_t(j)] = std::max(0.0, 1 - std::abs(j - c) / scale);
    }
    double sum = 0;
    for (double v : w) sum += v;
    for (double& v : w) v /= sum;
    return w;
  };
  std::uint32_t r = 7;
  struct Case { int w, h, bands, ow, oh; };
  for (auto c : {Case{750, 500, 3, 360, 240}, Case{97, 61, 1, 30, 20}, Case{40, 30, 4, 91, 67}, Case{64, 9, 2, 20, 31},
                 Case{33, 33, 3, 33, 33}})
    for (auto f : {media::Filter::Area, media::Filter::Triangle}) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.bands << " -> " << c.ow << "x" << c.oh
                                        << (f == media::Filter::Area ? " area" : " triangle"));
      media::Pixels src = media::Pixels::allocate(c.w, c.h, c.bands);
      for (std::size_t i = 0; i < src.size(); ++i) src.data.get()[i] = std::uint8_t((r = r * 1103515245u + 12345u) >> 24);
      const media::Pixels out = media::resample(src, c.ow, c.oh, f);
      ASSERT_EQ(std::make_tuple(out.width, out.height, out.bands), std::make_tuple(c.ow, c.oh, c.bands));
      int worst = 0;
      for (int y = 0; y < c.oh; ++y) {
        const auto wy = weights(c.h, c.oh, y, f);
        for (int x = 0; x < c.ow; ++x) {
          const auto wx = weights(c.w, c.ow, x, f);
          for (int b = 0; b < c.bands; ++b) {
            double v = 0;
            for (int sy = 0; sy < c.h; ++sy)
              if (wy[std::size_t(sy)] > 0)
                for (int sx = 0; sx < c.w; ++sx)
                  v += wy[std::size_t(sy)] * wx[std::size_t(sx)] * src.row(sy)[std::size_t(sx) * c.bands + b];
            worst = std::max(worst, std::abs(int(std::lround(v)) - int(out.row(y)[std::size_t(x) * c.bands + b])));
          }
        }
      }
      EXPECT_LE(worst, 1);
    }
}

class GetThumbnail : public ::testing::Test {
 protected:
  TempDir t;
  fs::path cache() { return t.path() / "cache" / "thumbnails"; }
};

TEST_F(GetThumbnail, MakesThenReusesAndAnswersEmptyOnFailure) {
  fs::path src = t.path() / "p.jpg";
  test::write_image(src, 640, 480);
  test::touch(src, 1700000000);
  auto r = media::get_thumbnail_for(t.path(), src.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, media::thumbnail_path(cache(), src.string(), *media::file_stamp(src.string())).string());
  // Anything under the name is answered as it is.
  test::write_bytes(*r, "not a jpeg");
  EXPECT_EQ(*media::get_thumbnail_for(t.path(), src.string()), *r);
  EXPECT_EQ(test::read_bytes(*r), "not a jpeg");
  // A touched file gets a new name.
  test::touch(src, 1700000001);
  EXPECT_NE(*media::get_thumbnail_for(t.path(), src.string()), *r);

  fs::path heic = t.path() / "x.heic";
  test::write_bytes(heic, "whatever");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*media::get_thumbnail_for(t.path(), heic.string()), "");
  EXPECT_GE(test::log_lines_with("thumb gen failed for " + heic.string()).size(), 2u);

  auto missing = media::get_thumbnail_for(t.path(), (t.path() / "gone.jpg").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  EXPECT_FALSE(test::log_lines_with("thumb metadata failed for " + (t.path() / "gone.jpg").string()).empty());
}

// A file replaced, or rewritten with its time kept in whole seconds (`cp -p`
// onto it, `touch -r`, `exiv2 -k`), gets a thumbnail of its new picture; so
// does a file dated before 1970.
TEST_F(GetThumbnail, FollowsTheFileWhenItsTimeIsKept) {
  struct Case {
    const char* what;
    int old_w;
    timespec old_time;
    timespec new_time;
  };
  const Case cases[] = {
      {"other size, same second", 64, {1700000000, 0}, {1700000000, 0}},
      {"same size, same second, other nanoseconds", 80, {1700000000, 500}, {1700000000, 0}},
      {"before 1970", 64, {-14182940, 0}, {-14182940, 0}},
  };
  auto set_time = [](const fs::path& p, timespec ts) {
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto centre = [](const std::string& thumb) {
    auto px = media::decode_image(thumb);
    EXPECT_TRUE(px.ok()) << px.error();
    return px.ok() ? int(px->row(px->height / 2)[px->width / 2 * px->bands]) : -1;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Uncompressed TIFF: equal sizes give equal file sizes.
    const fs::path src = t.path() / ("r" + std::to_string(n++) + ".tif");
    test::write_flat(src, c.old_w, 64, 30);
    set_time(src, c.old_time);
    auto first = media::get_thumbnail_for(t.path(), src.string());
    ASSERT_TRUE(first.ok());
    ASSERT_NE(*first, "");
    EXPECT_NEAR(centre(*first), 30, 2);
    test::write_flat(src, 80, 64, 220);
    set_time(src, c.new_time);
    auto second = media::get_thumbnail_for(t.path(), src.string());
    ASSERT_TRUE(second.ok());
    EXPECT_NEAR(centre(*second), 220, 2);
  }
}

// A named pipe under an image's name is refused at once by every decoding
// path, never waited on for a writer (which would hold a worker for ever).
TEST_F(GetThumbnail, NamedPipeIsRefusedWithoutWaiting) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> decode;  // the error, "" when none
  } cases[] = {
      {"p.jpg", [this](const std::string& p) {
         auto r = media::get_thumbnail_for(t.path(), p);
         return r.ok() && r->empty() ? std::string("no thumbnail") : std::string();
       }},
      {"p.png", [this](const std::string& p) {
         auto r = media::get_thumbnail_for(t.path(), p);
         return r.ok() && r->empty() ? std::string("no thumbnail") : std::string();
       }},
      {"d.jpg", [](const std::string& p) { auto r = media::decode_image(p); return r.ok() ? std::string() : r.error(); }},
      {"d.png", [](const std::string& p) { auto r = media::decode_image(p); return r.ok() ? std::string() : r.error(); }},
      {"ai.jpg", [](const std::string& p) { auto r = media::decode_rgb8(p); return r.ok() ? std::string() : r.error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = t.path() / c.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::string>();
    std::thread worker([&c, fifo, done, error] {
      *error = c.decode(fifo.string());
      done->store(true);
    });
    const bool answered = test::wait_until([&] { return done->load(); }, "the decode to answer", std::chrono::seconds(5));
    if (!answered) {
      // Let each blocked open through (a writer that leaves at once), so the
      // test ends.
      EXPECT_TRUE(test::wait_until(
          [&] {
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            return done->load();
          },
          "the blocked decode to end"));
    }
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(error->empty());
  }
  EXPECT_FALSE(test::log_lines_with("is not a regular file").empty());
}

// Callers asking at once for one file's thumbnail (the prewarm, the grid,
// the preview) wait for one decode instead of each making its own: all get
// the one file it wrote.
TEST_F(GetThumbnail, CallersAtOnceShareOneDecode) {
  const fs::path src = t.path() / "big.png";
  test::write_image(src, 3000, 2000);
  constexpr int kCallers = 4;
  std::latch start(kCallers);
  std::vector<ino_t> seen(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = media::get_thumbnail_for(t.path(), src.string());
      struct stat st;
      if (r.ok() && !r->empty() && ::stat(r->c_str(), &st) == 0) seen[std::size_t(i)] = st.st_ino;
    });
  for (auto& c : callers) c.join();
  ASSERT_NE(seen[0], ino_t(0));
  // Each thumbnail written is a new file renamed into place: one inode, one write.
  for (ino_t ino : seen) EXPECT_EQ(ino, seen[0]);
}

TEST_F(GetThumbnail, ClearCacheRemovesAndToleratesMissing) {
  fs::create_directories(cache() / "sub");
  test::write_bytes(cache() / "a.jpg", "x");
  // What a process that crashed in its clear left beside the cache.
  fs::path crashed = cache();
  crashed += ".cleared" + std::to_string(::getpid() + 1) + "_0";
  fs::create_directories(crashed);
  test::write_bytes(crashed / "b.jpg", "x");
  ASSERT_TRUE(fs::exists(crashed / "b.jpg"));
  EXPECT_TRUE(media::clear_thumbnail_dir(cache(), 1).ok());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(crashed));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(media::clear_thumbnail_dir(cache(), 250).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

// Clearing while thumbnails are being written (the prewarm) succeeds, and
// leaves a cache of whole thumbnails only: no half-written file and nothing
// of the cleared directory beside it.
TEST_F(GetThumbnail, ClearCacheWhileThumbnailsAreWritten) {
  const std::string body(4096, 'j');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // Two workers, as the prewarm has, each writing as generate_thumbnail
    // does: the directory made, a temporary file written, renamed into
    // place, removed when that fails.
    auto write_thumbnails = [&](int worker) {
      for (int i = 0; !stop.load(); ++i) {
        std::error_code ec;
        fs::create_directories(cache(), ec);
        const std::string name = std::to_string(worker) + "-" + std::to_string(i);
        const fs::path thumb = cache() / (name + ".jpg");
        const fs::path tmp = cache() / (name + ".tmp1_" + std::to_string(i));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        const bool whole = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
        ::close(fd);
        if (!whole || ::rename(tmp.c_str(), thumb.c_str()) != 0) ::unlink(tmp.c_str());
        else ++written;
      }
    };
    std::thread writers[] = {std::thread(write_thumbnails, 0), std::thread(write_thumbnails, 1)};
    ASSERT_TRUE(test::wait_until([&] { return written.load() > 50; }, "thumbnails written"));
    const Status cleared = media::clear_thumbnail_dir(cache(), 1);
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_TRUE(cleared.ok()) << cleared.error();
    for (const auto& e : fs::directory_iterator(cache().parent_path()))
      EXPECT_EQ(e.path(), cache()) << "left beside the cache";
    if (!fs::exists(cache())) continue;
    for (const auto& e : fs::directory_iterator(cache())) {
      EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
      EXPECT_EQ(fs::file_size(e.path()), body.size()) << e.path();
    }
  }
}

TEST(CacheLimit, EvictsOldestFirstAndIsThrottled) {
  TempDir t;
  using media::g_last_cache_check;
  fs::path d = t.path();
  std::vector<std::pair<std::string, std::int64_t>> files = {
      {"new.jpg", 1700000300}, {"old.jpg", 1700000100}, {"empty.jpg", 1700000050}, {"mid.jpg", 1700000200}};
  for (auto& [n, m] : files) {
    test::write_bytes(d / n, n == "empty.jpg" ? "" : std::string(100, 'x'));
    test::touch(d / n, m);
  }
  fs::create_directories(d / "sub");
  test::write_bytes(d / "sub" / "big", std::string(1000, 'y'));
  EXPECT_EQ(media::dir_size(d), 1300u);

  g_last_cache_check = 0;
  // One byte over: the zero-length oldest file goes, then one of real size.
  media::enforce_cache_limit(d, 1299);
  EXPECT_FALSE(fs::exists(d / "empty.jpg"));
  EXPECT_FALSE(fs::exists(d / "old.jpg"));
  EXPECT_TRUE(fs::exists(d / "mid.jpg"));
  // Within 60 s nothing happens, however far over the limit.
  media::enforce_cache_limit(d, 0);
  EXPECT_TRUE(fs::exists(d / "mid.jpg"));
  // The subdirectory counts but is never evicted.
  g_last_cache_check = 0;
  media::enforce_cache_limit(d, 0);
  EXPECT_FALSE(fs::exists(d / "mid.jpg"));
  EXPECT_FALSE(fs::exists(d / "new.jpg"));
  EXPECT_TRUE(fs::exists(d / "sub" / "big"));
  EXPECT_EQ(media::dir_size(d / "missing"), 0u);
}
