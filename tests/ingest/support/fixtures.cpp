/*
 * Builds the files and application state the tests run on, and reads results back. The image
 * writers get their pixels from a fixed formula, a single value or the caller, and all but the BMP
 * and grey JPEG writers pass them to one save step that picks the encoder from the path's
 * extension. BMP files are laid out byte by byte instead, and EXIF is added afterwards by
 * rewriting a finished image. Set a file's time last, since any later write moves it again.
 */
#include "ingest/support/fixtures.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <fstream>
#include <sstream>

#include "store/db.h"
#include "base/logbuf.h"
#include "base/log.h"
#include "media/image_decode.h"

namespace fs = std::filesystem;

namespace kavo::test {

namespace {
// Log lines reach the ring, where the tests read them.
const bool kLogReady = [] {
  // Runs during static initialisation, before main: kLogReady is there for the side effect of its
  // initialiser.
  base::log_ring_init();
  base::log_install();
  return true;
}();

// Interleaved samples, row by row with no padding, the same for the same arguments. Each value
// wraps at 256: x=1, y=0, c=0, seed=2 gives 3 + 74 + 2 = 79.
std::vector<std::uint8_t> pattern(int w, int h, int bands, int seed) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < bands; ++c)
        px[(std::size_t(y) * w + x) * bands + c] =
            std::uint8_t((x * (3 + c) + y * (5 + seed) + seed * 37 + c * 60 + ((x ^ y) & 15) * seed) & 255);
  return px;
}

// Borrows img: the caller still unrefs it. FAIL() returns from this function only, so after a
// failed save the caller goes on to its own unref.
void save(VipsImage* img, const fs::path& path) {
  std::string ext = media::extension_of(path.string());
  int rc;
  const char* p = path.c_str();
  if (ext == "jpg" || ext == "jpeg") rc = vips_jpegsave(img, p, "Q", 90, nullptr);
  else if (ext == "png") rc = vips_pngsave(img, p, nullptr);
  else if (ext == "gif") rc = vips_gifsave(img, p, nullptr);
  else if (ext == "tif" || ext == "tiff") rc = vips_tiffsave(img, p, nullptr);
  else if (ext == "webp") rc = vips_webpsave(img, p, "lossless", TRUE, nullptr);
  else if (ext == "heic" || ext == "heif") rc = vips_heifsave(img, p, nullptr);
  else rc = vips_image_write_to_file(img, p, nullptr);
  if (rc) {
    // Copied before the clear, which empties the buffer; left uncleared, this text would show up
    // in the message of a later failure.
    std::string err = vips_error_buffer();
    vips_error_clear();
    FAIL() << "saving " << path << ": " << err;
  }
}
}  // namespace

void write_image(const fs::path& path, int w, int h, int bands, int seed, bool sixteen) {
  media::ensure_vips();
  // A BMP takes only the size from the arguments: bands, seed and sixteen have no effect on it.
  if (media::extension_of(path.string()) == "bmp") return write_bmp(path, w, h, 24);
  auto px = pattern(w, h, bands, seed);
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  VipsImage* typed = nullptr;
  VipsInterpretation in = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  // The copy holds its own reference to its input, so img can be dropped straight after. The same
  // holds for each step below.
  vips_copy(img, &typed, "interpretation", in, nullptr);
  g_object_unref(img);
  img = typed;
  if (sixteen) {
    VipsImage* t = nullptr;
    vips_cast(img, &t, VIPS_FORMAT_USHORT, nullptr);
    g_object_unref(img);
    VipsImage* s = nullptr;
    // 257 stretches 8 bits over the full 16-bit range: 0 stays 0, 100 becomes 25700 and 255
    // becomes 65535. The result is floating point, hence the second cast to USHORT.
    vips_linear1(t, &s, 257.0, 0.0, "uchar", FALSE, nullptr);
    g_object_unref(t);
    VipsImage* u = nullptr;
    vips_cast(s, &u, VIPS_FORMAT_USHORT, nullptr);
    g_object_unref(s);
    VipsImage* v = nullptr;
    // The casts leave the 8-bit interpretation in place, so it is replaced by the one that matches
    // the samples.
    vips_copy(u, &v, "interpretation", bands <= 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16,
              nullptr);
    g_object_unref(u);
    img = v;
  }
  save(img, path);
  g_object_unref(img);
}

// px must hold w * h * bands interleaved bytes; they are copied, so the caller's vector need not
// outlive the call.
void write_pixels(const fs::path& path, int w, int h, int bands, const std::vector<std::uint8_t>& px) {
  media::ensure_vips();
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  save(img, path);
  g_object_unref(img);
}

// Calls the JPEG encoder directly, whatever the extension, at quality 100 where save uses 90, so
// the decoded greys stay close to px.
void write_grey_jpeg(const fs::path& path, int w, int h, const std::vector<std::uint8_t>& px) {
  media::ensure_vips();
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
  if (vips_jpegsave(img, path.c_str(), "Q", 100, nullptr)) {
    std::string err = vips_error_buffer();
    vips_error_clear();
    ADD_FAILURE() << "saving " << path << ": " << err;
  }
  g_object_unref(img);
}

void convert(const fs::path& src, const fs::path& dst) {
  media::ensure_vips();
  VipsImage* img = vips_image_new_from_file(src.c_str(), nullptr);
  // Returns from convert on failure, when there is no image to release yet.
  ASSERT_TRUE(img) << vips_error_buffer();
  save(img, dst);
  g_object_unref(img);
}

// value is narrowed to a byte and used for all three bands, so the image is a plain grey; 256
// would wrap to 0.
void write_flat(const fs::path& path, int w, int h, int value) {
  media::ensure_vips();
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3, std::uint8_t(value));
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  save(img, path);
  g_object_unref(img);
}

void write_bmp(const fs::path& path, int w, int h, int bits) {
  auto px = pattern(w, h, 3, 2);
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 255);
  };
  auto le16 = [](std::string& s, std::uint16_t v) {
    s += char(v & 255);
    s += char(v >> 8);
  };
  int bpp = bits;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 15 bytes, and (120 + 31) /
  // 32 * 4 gives 16.
  std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  std::uint32_t hdr = bits == 32 ? 108 : 40;
  std::uint32_t palette = bits == 8 ? 256 * 4 : 0;
  // Where the pixels start: 54 for 24 bits, 14 + 40 + 1024 = 1078 for 8 bits with its palette, 122
  // for 32 bits with the longer header.
  std::uint32_t offset = 14 + hdr + palette;
  std::string s = "BM";
  le32(s, offset + std::uint32_t(stride * h));
  le32(s, 0);
  le32(s, offset);
  le32(s, hdr);
  le32(s, std::uint32_t(w));
  le32(s, std::uint32_t(h));  // bottom-up
  le16(s, 1);
  le16(s, std::uint16_t(bpp));
  // 3 means the channels are described by bit masks, which the 32-bit branch below writes; 0 is
  // plain uncompressed data.
  le32(s, bits == 32 ? 3 : 0);
  le32(s, std::uint32_t(stride * h));
  le32(s, 2835);
  le32(s, 2835);
  le32(s, bits == 8 ? 256 : 0);
  le32(s, 0);
  if (bits == 32) {
    le32(s, 0x00FF0000);
    le32(s, 0x0000FF00);
    le32(s, 0x000000FF);
    le32(s, 0xFF000000);
    // 40 bytes of common header and four 4-byte masks make 56; zeros fill the rest of the declared
    // 108.
    s.append(108 - 56, '\0');
  }
  if (bits == 8)
    for (int i = 0; i < 256; ++i) {
      // Palette entries are stored blue, green, red, reserved. Index 10 is blue 10, green 245, red
      // 5, so swapped channels or an ignored palette change the picture.
      s += char(i);
      s += char(255 - i);
      s += char(i / 2);
      s += '\0';
    }
  // A positive height means the bottom row comes first, so y runs downwards.
  for (int y = h - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &px[(std::size_t(y) * w + x) * 3];
      // The pattern's first band serves as the palette index.
      if (bits == 8) row += char(p[0]);
      else {
        row += char(p[2]);
        row += char(p[1]);
        row += char(p[0]);
        if (bits == 32) row += char(200);
      }
    }
    row.resize(stride, '\0');
    s += row;
  }
  write_bytes(path, s);
}

// The file must already be a readable image. Fields left unset keep whatever the file has; make
// and orientation replace an existing tag, while lens and focal length are added without a check
// for duplicates.
void write_exif(const fs::path& path, const ExifFields& f) {
  Exiv2::enableBMFF(true);
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  if (f.lens_raw) {
    auto v = Exiv2::Value::create(Exiv2::asciiString);
    // Read as bytes with a length, so NULs inside the lens name are kept.
    v->read(reinterpret_cast<const Exiv2::byte*>(f.lens_raw->data()), long(f.lens_raw->size()),
            Exiv2::littleEndian);
    exif.add(Exiv2::ExifKey("Exif.Photo.LensModel"), v.get());
  }
  if (f.focal) {
    auto v = Exiv2::Value::create(f.focal_signed ? Exiv2::signedRational : Exiv2::unsignedRational);
    v->read(std::to_string(f.focal->first) + "/" + std::to_string(f.focal->second));
    exif.add(Exiv2::ExifKey("Exif.Photo.FocalLength"), v.get());
  }
  if (f.make) exif["Exif.Image.Make"] = *f.make;
  if (f.orientation) exif["Exif.Image.Orientation"] = std::uint16_t(*f.orientation);
  image->setExifData(exif);
  image->writeMetadata();
}

bool takes_exif(const std::string& ext) { return ext != "gif" && ext != "bmp" && ext != "heic" && ext != "heif"; }

void write_admitted(const fs::path& p, const std::string& ext) {
  if (ext == "bmp") return write_bmp(p, 300, 200, 24);
  // The encoder is chosen by extension, so a name such as "raw" borrows one: its content is a
  // TIFF.
  const std::string as = ext == "jpeg" ? "jpg" : ext == "tiff" || ext == "raw" ? "tif" : ext == "heif" ? "heic" : ext;
  fs::path src = p;
  src.replace_extension("." + as);
  if (src == p) {
    write_image(p, 300, 200);
  } else {
    // Appends to the whole name instead of swapping the extension: "x.raw" is written as
    // "x.raw.tif" and then renamed, so an "x.tif" beside it is not overwritten.
    src.replace_filename(p.filename().string() + "." + as);
    write_image(src, 300, 200);
    fs::rename(src, p);
  }
  ExifFields exif;
  exif.lens_raw = std::string("Lens\0", 5);
  // The explicit length keeps the trailing NUL, which a plain literal would lose.
  exif.focal = {{50, 1}};
  exif.orientation = 6;
  if (takes_exif(ext)) write_exif(p, exif);
}

// Sets access and modification time to a whole second; negative values are times before 1970.
void touch(const fs::path& path, std::int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mtime;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Replaces any existing content. The parent directory must exist, as the stream does not create
// it.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::pair<int, int> image_size(const fs::path& path) {
  media::ensure_vips();
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  // {0, 0} stands for a file that cannot be opened as an image.
  if (!img) return {0, 0};
  std::pair<int, int> r{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return r;
}

// A second call with the same dir opens the same db.sqlite, which is how a test reopens a library.
TestState make_state(const fs::path& dir, std::size_t queue_cap) {
  base::log_ring_init();
  base::log_install();
  TestState t;
  auto db = store::Db::open(dir / "db.sqlite");
  if (!db.ok()) ADD_FAILURE() << db.error();
  auto st = std::make_shared<app::AppState>();
  // A failed open is recorded as a test failure, yet the state is still returned, with a null db.
  st->db = db.ok() ? *db : nullptr;
  // KAVO's own folder, beside the tests' library folders: add_folder
  // refuses a folder inside it.
  st->data_dir = dir / "kavo-data";
  auto [tx, rx] = runtime::channel<ai::AITask>(queue_cap);
  st->ai_tx = tx;
  t.rx = std::move(rx);
  st->ai_control = std::make_shared<ai::AIControl>();
  st->engine = std::make_shared<ai::EngineSlot>();
  st->watcher = std::make_shared<ingest::WatcherSlot>();
  st->reject_running = std::make_shared<std::atomic<bool>>(false);
  t.state = st;
  return t;
}

// Searches the ring of the whole process, which can hold lines from earlier tests, so the needle
// should be specific, such as one with the test's own temporary path.
std::vector<std::string> log_lines_with(const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : base::log_snapshot(base::kLogRingCapacity))
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace kavo::test
