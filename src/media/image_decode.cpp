/*
 * Decodes picture files into packed 8-bit pixels, resamples them and writes JPEGs. decode_image
 * first tries libjpeg directly on a JPEG; otherwise it reads the bytes and hands them to
 * open_bounded, which opens them by extension, falls back to the loader the content names, checks
 * the pixel limit and shrinks large pictures. The image is then turned upright and copied out by
 * to_pixels. BMP has a decoder of its own here, whose pixels are wrapped as a library image to
 * join the same path. Code that enters libvips runs ensure_vips first, while the resampling and
 * alpha functions work on plain buffers.
 */
#include "media/image_decode.h"

#include "media/jpeg_decode.h"
#include "media/vips_image.h"

#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace kavo::media {


// The bytes are left uninitialised, so the caller must write all of them. The size is multiplied
// as size_t, since the product can exceed an int, and an empty picture still asks for one byte so
// that null can only mean failure.
Pixels Pixels::allocate(int w, int h, int bands) {
  Pixels p;
  p.width = w;
  p.height = h;
  p.bands = bands;
  std::size_t n = std::size_t(w) * std::size_t(h) * std::size_t(bands);
  p.data.reset(static_cast<std::uint8_t*>(std::malloc(n ? n : 1)));
  if (!p.data) throw std::bad_alloc();
  return p;
}

// Callers that arrive while the first one is still initialising wait for it, so none of them sees
// the library half set up.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("kavo");
    // A file rewritten under the same name must be read again.
    vips_cache_set_max(0);
    // Every decode already runs on a thread of its own (worker pool, prewarm,
    // AI look-ahead), several at once. With the default of one library
    // worker per core for each of them, an import ran 80 to 170 "libvips
    // worker" threads, each with a malloc arena of its own; the decodes are
    // sequential reads, which extra workers do not speed up.
    vips_concurrency_set(1);
    // Operations that libvips marks as untrusted fail from here on instead of running.
    vips_block_untrusted_set(TRUE);
    media::VipsErrors::capture_warnings();
  });
}

Size fit_inside(int w, int h, int box_w, int box_h) {
  double r = std::min(double(box_w) / double(w), double(box_h) / double(h));
  // std::round rounds halves away from zero.
  int nw = int(std::round(double(w) * r));
  // Both sides are rounded from the same ratio, so the proportions shift by less than a pixel.
  int nh = int(std::round(double(h) * r));
  return {std::max(nw, 1), std::max(nh, 1)};
}

namespace {

// ---- BMP ----

std::uint32_t rd32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because p[3] << 24 as an int could run into the sign
  // bit. Reading by bytes also works at unaligned addresses, which BMP fields often have.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t rd16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// One colour channel of a bit-field pixel, scaled to 0..255. Mask 0x7C00 gives shift 10 and max
// 31; the pixel 0x4210 then holds 16, and (16 * 255 + 15) / 31 is 132.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Mask(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    max = m >> shift;
  }
  std::uint8_t get(std::uint32_t v) const {
    // A channel without a mask reads as 0; this also keeps the division below from meeting a zero
    // `max`.
    if (!mask) return 0;
    std::uint32_t x = (v & mask) >> shift;
    // The product needs 64 bits, as a mask may cover all 32 bits. Adding half of `max` rounds to
    // nearest, and a full channel still gives exactly 255.
    return std::uint8_t((std::uint64_t(x) * 255 + max / 2) / max);
  }
};

// Unpacks BMP run-length data (RLE8, or RLE4 when `four`) into one palette
// index a pixel, rows as stored (bottom-up), as the common readers do: runs
// and absolute runs clipped at the row's end, pixels the data skips (by a
// delta or an early end) left at index 0, data cut short ending the picture.
std::vector<std::uint8_t> unpack_bmp_rle(const std::uint8_t* p, std::size_t n, int w, int h, bool four) {
  std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h), 0);
  std::size_t at = 0;
  std::int64_t x = 0, y = 0;
  // `x` advances even when the pixel is clipped, so the position stays in step with the data until
  // the next end of line or delta.
  auto put = [&](unsigned v) {
    if (x < w && y < h) out[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint8_t(v);
    ++x;
  };
  while (y < h && at + 2 <= n) {
    const unsigned count = p[at], value = p[at + 1];
    at += 2;
    if (count) {  // a run
      // In RLE4 the two halves of the byte alternate, high half first: count 5 with value 0x12
      // gives 1, 2, 1, 2, 1.
      for (unsigned i = 0; i < count; ++i) put(four ? (i & 1 ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      // A delta may move past the right edge or the last row; `put` drops what lies outside, and
      // the loop ends once `y` reaches `h`.
      if (at + 2 > n) break;
      x += p[at];
      y += p[at + 1];
      at += 2;
    } else {  // `value` pixels stored as they are, padded to 16 bits
      // Here `value` is at least 3. In RLE4, 5 pixels take 3 bytes and one byte of padding
      // follows, so `at` moves on by 4. That padding may carry `at` one past the end of the data,
      // which the loop condition handles.
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > n) break;
      for (unsigned i = 0; i < value; ++i) put(four ? (i & 1 ? p[at + i / 2] & 15 : p[at + i / 2] >> 4) : p[at + i]);
      at += bytes + (bytes & 1);
    }
  }
  return out;
}

}  // namespace

// Gives RGB, or RGBA when the file has an alpha mask, with the top row first however the file
// stores its rows. The header is checked in full before the pixel buffer is allocated.
Result<Pixels> decode_bmp(const std::uint8_t* d, std::size_t size) {
  // 26 bytes are the 14-byte file header and the smallest info header of 12, so the fields read
  // next exist.
  if (size < 26 || d[0] != 'B' || d[1] != 'M') return Err("not a BMP file");
  std::uint32_t offset = rd32(d + 10);
  std::uint32_t hsize = rd32(d + 14);
  if (hsize < 12 || 14 + std::size_t(hsize) > size) return Err("BMP header truncated");
  std::int64_t w, h;
  int bpp;
  std::uint32_t comp = 0, colours = 0;
  bool core = hsize == 12;
  if (core) {
    w = rd16(d + 18);
    h = std::int16_t(rd16(d + 20));
    bpp = rd16(d + 24);
  } else {
    // With at least 40 header bytes inside the file, the reads up to offset 49 below stay within
    // it.
    if (hsize < 40) return Err("unsupported BMP header");
    w = std::int32_t(rd32(d + 18));
    h = std::int32_t(rd32(d + 22));
    bpp = rd16(d + 28);
    comp = rd32(d + 30);
    colours = rd32(d + 46);
  }
  bool top_down = h < 0;
  // The height is held in 64 bits, so even the lowest 32-bit value can be negated.
  if (top_down) h = -h;
  if (w <= 0 || h <= 0) return Err("BMP image size out of range");
  // Comes before the allocations sized by `w` and `h`; `true` because the whole picture is held in
  // memory.
  KAVO_TRY(check_pixel_limit(w, h, true));

  std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
  if (comp == 3 || comp == 6) {
    if (bpp != 16 && bpp != 32) return Err("BMP bit fields need 16 or 32 bits per pixel");
    // The masks start at offset 54 in both layouts: right after a 40-byte header, or as fields
    // inside a longer one.
    std::size_t mpos = 14 + 40;
    if (mpos + 12 > size) return Err("BMP header truncated");
    rmask = rd32(d + mpos);
    gmask = rd32(d + mpos + 4);
    bmask = rd32(d + mpos + 8);
    // An alpha mask is read only where the header has room for one or the compression promises it.
    // If it is zero, the result has three bands.
    if ((hsize >= 56 || comp == 6) && mpos + 16 <= size) amask = rd32(d + mpos + 12);
  } else if (comp == 0) {
    // Without bit fields, 16-bit pixels are 5-5-5 and the top byte of 32-bit pixels is ignored.
    if (bpp == 16) {
      rmask = 0x7C00, gmask = 0x03E0, bmask = 0x001F;
    } else if (bpp == 32) {
      rmask = 0x00FF0000, gmask = 0x0000FF00, bmask = 0x000000FF;
    }
  } else if (!((comp == 1 && bpp == 8) || (comp == 2 && bpp == 4))) {
    return Err(fmt::format("unsupported BMP compression {}", comp));
  }
  const bool rle = comp == 1 || comp == 2;
  if (rle && top_down) return Err("BMP run-length data cannot be stored top-down");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Err(fmt::format("unsupported BMP bit depth {}", bpp));

  std::vector<std::uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    // A colour count of 0 stands for the full palette of the bit depth, such as 16 entries at 4
    // bits.
    std::size_t n = colours ? colours : (1u << bpp);
    if (n > 256) n = 256;
    std::size_t entry = core ? 3 : 4;
    std::size_t ppos = 14 + hsize;
    if (!core && comp == 3) ppos += 12;
    if (ppos + n * entry > size) return Err("BMP palette truncated");
    // Sized for 256 entries whatever the file stores, so a pixel index beyond the stored colours
    // reads black instead of running off the vector.
    palette.resize(256 * 3, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* e = d + ppos + i * entry;
      palette[i * 3] = e[2];
      palette[i * 3 + 1] = e[1];
      palette[i * 3 + 2] = e[0];
    }
  }

  // Stored rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 is 4, so
  // the stride is 16.
  std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  const std::uint8_t* rows = d + offset;  // stored rows, `stride` bytes each, `depth` bits a pixel
  int depth = bpp;
  std::vector<std::uint8_t> indices;
  if (rle) {
    if (offset > size) return Err("BMP pixel data truncated");
    indices = unpack_bmp_rle(d + offset, size - offset, int(w), int(h), comp == 2);
    // From here on the unpacked indices stand in for the file's rows: one byte a pixel and no
    // padding, so the loop below reads them as an 8-bit picture.
    rows = indices.data();
    stride = std::size_t(w);
    depth = 8;
  } else if (offset > size || (size - offset) / stride < std::size_t(h)) {
    return Err("BMP pixel data truncated");
  }

  Mask mr(rmask), mg(gmask), mb(bmask), ma(amask);
  int bands = amask ? 4 : 3;
  Pixels px = Pixels::allocate(int(w), int(h), bands);
  for (std::int64_t y = 0; y < h; ++y) {
    // Rows are stored bottom-up unless the height was negative: with 3 rows, output row 0 comes
    // from stored row 2.
    const std::uint8_t* s = rows + stride * std::size_t(top_down ? y : h - 1 - y);
    std::uint8_t* o = px.row(int(y));
    for (std::int64_t x = 0; x < w; ++x, o += bands) {
      switch (depth) {
        case 1:
        case 4:
        case 8: {
          std::size_t bit = std::size_t(x) * depth;
          // Pixels are packed from the high bits down. At 4 bits, x = 2 begins at bit 8 and takes
          // the high half of byte 1 (shift 4); x = 3 takes its low half (shift 0).
          unsigned v = (s[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
          std::memcpy(o, &palette[v * 3], 3);
          break;
        }
        case 24:
          // The file stores blue, green, red.
          o[0] = s[x * 3 + 2];
          o[1] = s[x * 3 + 1];
          o[2] = s[x * 3];
          break;
        case 16:
        case 32: {
          std::uint32_t v = bpp == 16 ? rd16(s + x * 2) : rd32(s + x * 4);
          o[0] = mr.get(v);
          o[1] = mg.get(v);
          o[2] = mb.get(v);
          if (bands == 4) o[3] = ma.get(v);
          break;
        }
      }
    }
  }
  return px;
}

namespace {

// Reduces a library image to at most four 8-bit bands in memory of its own. It takes a reference
// of its own, so the caller's stays valid, and each `reset` lets go of the previous step's image.
Result<Pixels> to_pixels(VipsImage* in) {
  VipsRef cur;
  g_object_ref(in);
  cur.reset(in);
  VipsImage* out = nullptr;
  VipsInterpretation interp = vips_image_get_interpretation(cur.img);
  if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB ||
      interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_XYZ) {
    if (vips_colourspace(cur.img, &out, VIPS_INTERPRETATION_sRGB, nullptr)) return Err(media::vips_error_text("image library error"));
    cur.reset(out);
  }
  if (vips_image_get_format(cur.img) != VIPS_FORMAT_UCHAR) {
    VipsBandFormat f = vips_image_get_format(cur.img);
    bool integer = f == VIPS_FORMAT_USHORT || f == VIPS_FORMAT_SHORT || f == VIPS_FORMAT_UINT ||
                   f == VIPS_FORMAT_INT || f == VIPS_FORMAT_CHAR;
    // 16-bit samples must be shifted before the cast, since the cast clips instead of scaling:
    // 0x1234 becomes 0x12, where the cast alone would give 255. Other wide formats are only
    // clipped.
    int shift = f == VIPS_FORMAT_USHORT || f == VIPS_FORMAT_SHORT ? 8 : 0;
    if (integer && shift) {
      VipsImage* t = nullptr;
      if (vips_rshift_const1(cur.img, &t, shift, nullptr)) return Err(media::vips_error_text("image library error"));
      cur.reset(t);
    }
    if (vips_cast(cur.img, &out, VIPS_FORMAT_UCHAR, nullptr)) return Err(media::vips_error_text("image library error"));
    cur.reset(out);
  }
  int bands = vips_image_get_bands(cur.img);
  // With more than four bands only the first three are kept, which drops any alpha as well.
  if (bands > 4) {
    if (vips_extract_band(cur.img, &out, 0, "n", 3, nullptr)) return Err(media::vips_error_text("image library error"));
    cur.reset(out);
    bands = 3;
  }
  size_t len = 0;
  // libvips builds the steps above lazily and computes the pixels here, so damage in the picture's
  // data may first show as an error at this call.
  void* mem = vips_image_write_to_memory(cur.img, &len);
  if (!mem) return Err(media::vips_error_text("image library error"));
  Pixels px;
  px.width = vips_image_get_width(cur.img);
  px.height = vips_image_get_height(cur.img);
  px.bands = bands;
  // libvips allocated this buffer, so it has to be released with g_free.
  px.data = std::unique_ptr<std::uint8_t, void (*)(void*)>(static_cast<std::uint8_t*>(mem), g_free);
  return px;
}

}  // namespace

namespace {

// The largest JPEG shrink that keeps an upright w x h picture at least as
// large as its fit into fit_w x fit_h; 1 without a box.
int fit_shrink(int w, int h, int fit_w, int fit_h) {
  if (fit_w <= 0 || fit_h <= 0) return 1;
  // For 1000x750 in a 256x256 box the fit is 256x192: 8 leaves 125 and 4 leaves 250 columns, both
  // too few, so 2 is chosen. The sides are checked after whole division, so a rounded-down side
  // still covers the fit.
  const Size t = fit_inside(w, h, fit_w, fit_h);
  for (int s : {8, 4, 2})
    if (w / s >= t.width && h / s >= t.height) return s;
  return 1;
}

Size upright(int w, int h, int orientation) { return swaps_axes(orientation) ? Size{h, w} : Size{w, h}; }

// The whole factor by which a stored w x h picture of `orientation` may
// shrink while read: within the fit box, as large as its fit stays covered;
// without one, to at most kShrinkAbovePixels.
int whole_shrink(int w, int h, int orientation, int fit_w, int fit_h) {
  if (fit_w <= 0 || fit_h <= 0) return shrink_to_bound(w, h);
  const Size u = upright(w, h, orientation);
  Size t = fit_inside(u.width, u.height, fit_w, fit_h);
  // The fit is computed upright and swapped back to compare with the stored sides. Stored
  // 6000x4000 turned by a quarter is 4000x6000; in a 300x300 box it fits as 200x300, swapped
  // 300x200, and both divisions give 20.
  if (swaps_axes(orientation)) std::swap(t.width, t.height);
  return std::max(1, std::min(w / t.width, h / t.height));
}

}  // namespace

// With a fit box the result is usually larger than the box, since it is only shrunk by whole
// factors; the caller resamples to the exact size. `full_width` and `full_height` are optional and
// receive the upright size before any shrinking. They may already be set when a later step fails.
Result<Pixels> decode_image(const std::string& path, int fit_w, int fit_h, int* full_width,
                            int* full_height) {
  PathTurn turn(path);
  const ImageFormat* format = media::format_of_path(path);
  ensure_vips();
  media::VipsErrors errors;
  if (!format || !format->thumbnailed)
    return Err(fmt::format("no decoder for image format \"{}\"", extension_of(path)));
  const bool jpeg = format->loader == Loader::Jpeg;
  JpegHeader header;
  auto report = [&](Size full) {
    if (full_width) *full_width = full.width;
    if (full_height) *full_height = full.height;
  };
  if (jpeg) {
    Pixels px;
    auto shrink = [&](const JpegHeader& hd) {
      if (!check_pixel_limit(hd.width, hd.height, false).ok()) return 0;
      // The box applies to the picture as shown, so a quarter turn swaps the sides before the
      // shrink is chosen.
      const Size u = upright(hd.width, hd.height, hd.orientation);
      return fit_shrink(u.width, u.height, fit_w, fit_h);
    };
    // Called with the final size; `px` owns the buffer that the decoder writes through the
    // returned pointer.
    auto sink = [&px](int w, int h, int bands) {
      px = Pixels::allocate(w, h, bands);
      return px.data.get();
    };
    if (decode_jpeg_direct(path, false, shrink, sink, &header)) {
      report(upright(header.width, header.height, header.orientation));
      return px;
    }
  }
  // A direct attempt that failed may still have left a size in `header`; a JPEG over the limit is
  // then refused before its bytes are read.
  if (jpeg && header.width > 0) KAVO_TRY(check_pixel_limit(header.width, header.height, false));
  KAVO_TRY_ASSIGN(const ImageBytes bytes, read_image_bytes(path));
  // The library's loader. When libjpeg read the headers, their size and
  // orientation give the shrink, so the file opens once; only an
  // orientation the loader reads otherwise can take a second open.
  media::OpenOptions options;
  options.access = VIPS_ACCESS_SEQUENTIAL;
  // A file cut short becomes an error instead of a picture with part of it blank.
  options.fail_on_truncated = true;
  const bool known = jpeg && header.width > 0;
  if (known) {
    const Size u = upright(header.width, header.height, header.orientation);
    options.jpeg_shrink = fit_shrink(u.width, u.height, fit_w, fit_h);
  }
  auto pick = [&](int w, int h, int o) { return whole_shrink(w, h, o, fit_w, fit_h); };
  int opened_w = 0, opened_h = 0;
  KAVO_TRY_ASSIGN(VipsRef img, media::open_bounded(bytes, format->loader, options, pick, &opened_w, &opened_h));
  const int orientation = orientation_of(img.img);
  // The opened image may already be shrunk, so a size known from the header is preferred. The
  // orientation is the one read from the image, because make_upright works on that image.
  const Size full = known ? upright(header.width, header.height, orientation) : upright(opened_w, opened_h, orientation);
  report(full);
  if (jpeg) {
    const int want = fit_shrink(full.width, full.height, fit_w, fit_h);
    // Also serves a JPEG whose header libjpeg could not read, for which no shrink could be chosen
    // before the first open. The first image is released before the second is opened, so the two
    // are not held together.
    if (want != options.jpeg_shrink) {
      img.reset(nullptr);
      options.jpeg_shrink = want;
      KAVO_TRY_ASSIGN(img, media::open_bounded(bytes, format->loader, options, pick));
    }
  }
  // Turning comes after the shrink, so fewer pixels have to be moved.
  KAVO_TRY(make_upright(img));
  return to_pixels(img.img);
}

// ---- resampling ----

namespace {

// Weights are fixed-point with 14 fraction bits. The largest sum of the vertical pass is 255 * 256
// * 16384, about 1.07 billion, which fits 32 bits; more weight bits would use up that room.
constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;

// Output sample i is the sum over k < count[i] of weights[offset[i] + k] times input sample
// start[i] + k. The same form serves columns and rows.
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // count[i] per output, concatenated
  std::vector<std::size_t> offset;
};

// Works out for one axis which input samples make up each output sample. `filter` matters only
// when the size stays or shrinks; at equal size both filters give each sample a single weight of
// one, which is a plain copy.
Taps make_taps(int n_in, int n_out, Filter filter) {
  Taps t;
  t.start.resize(n_out);
  t.count.resize(n_out);
  t.offset.resize(n_out);
  std::vector<double> w;
  std::vector<int> idx;
  double scale = double(n_in) / double(n_out);
  for (int i = 0; i < n_out; ++i) {
    w.clear();
    idx.clear();
    if (n_out > n_in) {
      // Enlarging: linear interpolation between pixel centres.
      double c = (i + 0.5) * scale - 0.5;
      // From 2 to 4 samples, output 1 has its centre at 0.25 and mixes 0.75 of sample 0 with 0.25
      // of sample 1. Output 0 lies at -0.25, where both neighbours clamp to sample 0, so it takes
      // that sample whole.
      int j0 = int(std::floor(c));
      double f = c - j0;
      int a = std::clamp(j0, 0, n_in - 1), b = std::clamp(j0 + 1, 0, n_in - 1);
      if (a == b) {
        idx.push_back(a);
        w.push_back(1.0);
      } else {
        idx.push_back(a);
        w.push_back(1.0 - f);
        idx.push_back(b);
        w.push_back(f);
      }
    } else if (filter == Filter::Area) {
      // Each input sample counts by the length it shares with the output's span. From 5 to 2
      // samples, output 0 spans 0 to 2.5 and gets weights 1, 1 and 0.5.
      double a = i * scale, b = (i + 1) * scale;
      int j0 = int(std::floor(a)), j1 = std::min(n_in, int(std::ceil(b)));
      for (int j = j0; j < j1; ++j) {
        double ov = std::min(b, double(j + 1)) - std::max(a, double(j));
        if (ov > 0) {
          idx.push_back(j);
          w.push_back(ov);
        }
      }
    } else {
      // A triangle reaching `scale` samples to each side of the centre. From 4 to 2 samples,
      // output 0 is centred at 0.5 and samples 0, 1 and 2 weigh 0.75, 0.75 and 0.25. At the
      // borders the missing samples are left out, and the division by `sum` makes up for them.
      double c = (i + 0.5) * scale - 0.5;
      int j0 = int(std::ceil(c - scale)), j1 = int(std::floor(c + scale));
      for (int j = std::max(j0, 0); j <= std::min(j1, n_in - 1); ++j) {
        double v = 1.0 - std::abs(j - c) / scale;
        if (v > 0) {
          idx.push_back(j);
          w.push_back(v);
        }
      }
      if (idx.empty()) {
        idx.push_back(std::clamp(int(std::lround(c)), 0, n_in - 1));
        w.push_back(1.0);
      }
    }
    double sum = 0;
    for (double v : w) sum += v;
    t.start[i] = idx.front();
    t.count[i] = idx.back() - idx.front() + 1;
    t.offset[i] = t.weights.size();
    std::vector<std::int32_t> fw(std::size_t(t.count[i]), 0);
    std::int32_t total = 0;
    std::size_t big = 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      std::int32_t q = std::int32_t(std::lround(w[k] / sum * kWeightOne));
      fw[std::size_t(idx[k] - idx.front())] = q;
      total += q;
      if (q > fw[big]) big = std::size_t(idx[k] - idx.front());
    }
    // The rounding error goes to the largest weight, where it shows least. Weights 1, 1, 0.5 round
    // to 6554, 6554, 3277, one too many, so the first becomes 6553. Without this, flat areas could
    // change in brightness.
    fw[big] += kWeightOne - total;  // weights sum to exactly one
    t.weights.insert(t.weights.end(), fw.begin(), fw.end());
  }
  return t;
}

}  // namespace

// Both output sides and both source sides must be at least 1. Bands are filtered independently, so
// alpha is treated like a colour; callers that need it blended must do so first.
Pixels resample(const Pixels& src, int out_w, int out_h, Filter filter) {
  const int b = src.bands;
  Taps tx = make_taps(src.width, out_w, filter);
  Taps ty = make_taps(src.height, out_h, filter);
  // Horizontal pass into 16-bit samples holding 8 extra bits of precision,
  // row by row as the vertical pass reaches them. Its windows only move
  // down, so a ring of the widest window's rows holds every row still
  // needed (a whole-image intermediate was a fresh mapping, zeroed and
  // faulted in, for every thumbnail).
  const std::size_t mrow = std::size_t(out_w) * b;
  const int ring = std::max(1, *std::max_element(ty.count.begin(), ty.count.end()));
  std::vector<std::uint16_t> mid(mrow * std::size_t(ring));
  auto horizontal = [&](int y) {
    const std::uint8_t* s = src.row(y);
    // Rows share the ring by their number: with 3 slots, rows 5, 6 and 7 lie in slots 2, 0 and 1.
    // A window of at most `ring` consecutive rows therefore never has two rows in one slot.
    std::uint16_t* m = mid.data() + std::size_t(y % ring) * mrow;
    for (int x = 0; x < out_w; ++x) {
      const std::int32_t* w = tx.weights.data() + tx.offset[x];
      const std::uint8_t* sp = s + std::size_t(tx.start[x]) * b;
      for (int c = 0; c < b; ++c) {
        std::uint32_t acc = 0;
        for (int k = 0; k < tx.count[x]; ++k) acc += std::uint32_t(w[k]) * sp[k * b + c];
        // Dropping 6 of the 14 weight bits, after adding half a step, leaves the sample times 256.
        // The largest value is 65280, which fits 16 bits.
        m[x * b + c] = std::uint16_t((acc + (1u << (kWeightBits - 9))) >> (kWeightBits - 8));
      }
    }
  };
  Pixels out = Pixels::allocate(out_w, out_h, b);
  std::vector<std::uint32_t> acc(mrow);
  int next = 0;  // the first source row not yet through the horizontal pass
  for (int y = 0; y < out_h; ++y) {
    const int first = ty.start[y], end = ty.start[y] + ty.count[y];
    // `next` only grows, so a row shared by neighbouring windows is filtered once. The rows must
    // be in the ring before the sum below reads them.
    for (next = std::max(next, first); next < end; ++next) horizontal(next);
    std::fill(acc.begin(), acc.end(), 0u);
    const std::int32_t* w = ty.weights.data() + ty.offset[y];
    for (int k = 0; k < ty.count[y]; ++k) {
      const std::uint32_t wk = std::uint32_t(w[k]);
      if (!wk) continue;
      const std::uint16_t* m = mid.data() + std::size_t((first + k) % ring) * mrow;
      for (std::size_t i = 0; i < mrow; ++i) acc[i] += wk * m[i];
    }
    std::uint8_t* o = out.row(y);
    const std::uint32_t half = 1u << (kWeightBits + 7);
    for (std::size_t i = 0; i < mrow; ++i) {
      // Removes the 14 weight bits and the 8 extra bits of the first pass together, so rounding to
      // 8 bits happens only once.
      std::uint32_t v = (acc[i] + half) >> (kWeightBits + 8);
      o[i] = std::uint8_t(v > 255 ? 255 : v);
    }
  }
  return out;
}

// Discards the alpha band and leaves the colours as stored, even under transparent pixels. Two
// bands become grey and four become RGB; other pictures are handed back without a copy.
Pixels drop_alpha(Pixels src) {
  if (src.bands != 2 && src.bands != 4) return src;
  int nb = src.bands - 1;
  Pixels out = Pixels::allocate(src.width, src.height, nb);
  const std::size_t n = std::size_t(src.width) * std::size_t(src.height);
  const std::uint8_t* s = src.data.get();
  std::uint8_t* o = out.data.get();
  for (std::size_t i = 0; i < n; ++i, s += src.bands, o += nb) std::memcpy(o, s, std::size_t(nb));
  return out;
}

Pixels flatten_alpha(Pixels src, std::uint8_t background) {
  if (src.bands != 2 && src.bands != 4) return src;
  const int nb = src.bands - 1;
  Pixels out = Pixels::allocate(src.width, src.height, nb);
  const std::size_t n = std::size_t(src.width) * std::size_t(src.height);
  const std::uint8_t* s = src.data.get();
  std::uint8_t* o = out.data.get();
  const unsigned bg = background;
  for (std::size_t i = 0; i < n; ++i, s += src.bands, o += nb) {
    const unsigned a = s[nb];
    // Blends with rounding: colour 200 at alpha 128 over background 255 is (25600 + 32385 + 127) /
    // 255 = 227. Alpha 255 keeps the colour and alpha 0 gives the background exactly.
    for (int c = 0; c < nb; ++c) o[c] = std::uint8_t((s[c] * a + bg * (255 - a) + 127) / 255);
  }
  return out;
}

Status write_jpeg(const Pixels& px, const std::string& path, int quality) {
  ensure_vips();
  media::VipsErrors errors;
  if (px.bands != 1 && px.bands != 3) return Err("JPEG needs grey or RGB pixels");
  // The image borrows the pixels without copying them, so `px` must stay unchanged until the save
  // below has finished.
  VipsRef img(vips_image_new_from_memory(px.data.get(), px.size(), px.width, px.height, px.bands,
                                         VIPS_FORMAT_UCHAR));
  if (!img.img) return Err(media::vips_error_text("image library error"));
  VipsImage* typed = nullptr;
  // Raw memory says nothing about colour, so the copy labels it as grey or sRGB for the encoder.
  if (vips_copy(img.img, &typed, "interpretation",
                px.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
    return Err(media::vips_error_text("image library error"));
  VipsRef t(typed);
  if (vips_jpegsave(t.img, path.c_str(), "Q", quality, "strip", TRUE, nullptr)) return Err(media::vips_error_text("image library error"));
  return {};
}

namespace {

Result<VipsRef> bmp_as_vips(const ImageBytes& bytes) {
  // When the bytes are not available in one piece, they are copied into `kept`, which has to live
  // as long as `data` is read.
  const std::string kept = bytes.data() ? std::string() : bytes.head(bytes.size());
  const auto* data = bytes.data() ? bytes.data() : reinterpret_cast<const std::uint8_t*>(kept.data());
  KAVO_TRY_ASSIGN(const Pixels px, decode_bmp(data, bytes.data() ? bytes.size() : kept.size()));
  // The copying variant is needed here: `px` is freed on return, while the image lives on.
  VipsRef raw(vips_image_new_from_memory_copy(px.data.get(), px.size(), px.width, px.height, px.bands,
                                              VIPS_FORMAT_UCHAR));
  if (!raw.img) return Err(vips_error_text("image library error"));
  VipsImage* typed = nullptr;
  if (vips_copy(raw.img, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
    return Err(vips_error_text("image library error"));
  return VipsRef(typed);
}

}  // namespace

Result<VipsRef> open_image(const ImageBytes& bytes, Loader loader, const OpenOptions& o) {
  media::ensure_vips();
  VipsErrors errors;
  // Handled before the empty-file check, as decode_bmp refuses short input itself. The options
  // have no effect on a BMP.
  if (loader == Loader::Bmp) return bmp_as_vips(bytes);
  if (!bytes.size()) return Err("empty file");
  // The source holds the bytes by reference, and the image holds the source.
  VipsSource* source = bytes.new_source();
  if (!source) return Err(vips_error_text(o.error_fallback));
  const VipsFailOn fail = o.fail_on_truncated ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
  VipsImage* out = nullptr;
  int rc = -1;
  // The loader is called by name, so bytes of another format make it fail; open_bounded relies on
  // that for its second attempt.
  switch (loader) {
    case Loader::Jpeg:
      rc = vips_jpegload_source(source, &out, "access", o.access, "fail_on", fail, "shrink", o.jpeg_shrink, nullptr);
      break;
    case Loader::Png: rc = vips_pngload_source(source, &out, "access", o.access, "fail_on", fail, nullptr); break;
    case Loader::Gif: rc = vips_gifload_source(source, &out, "access", o.access, "fail_on", fail, nullptr); break;
    case Loader::Tiff: rc = vips_tiffload_source(source, &out, "access", o.access, "fail_on", fail, nullptr); break;
    case Loader::Webp:
      rc = vips_webpload_source(source, &out, "access", o.access, "fail_on", fail, "scale", o.webp_scale, nullptr);
      break;
    case Loader::Heif: rc = vips_heifload_source(source, &out, "access", o.access, "fail_on", fail, nullptr); break;
    case Loader::Bmp:
    case Loader::None: break;
  }
  g_object_unref(source);
  if (loader == Loader::None) return Err("unsupported image format");
  if (rc != 0 || !out) return Err(vips_error_text(o.error_fallback));
  return VipsRef(out);
}

namespace {
// Loaders that hold the whole picture in memory at once.
bool holds_whole(Loader loader, VipsImage* img) {
  // The pixel limit is applied differently to these. A PNG belongs here only when interlaced, and
  // the field is looked up before it is read because reading a missing one raises a library error.
  if (loader == Loader::Gif || loader == Loader::Heif || loader == Loader::Bmp) return true;
  int interlaced = 0;
  return loader == Loader::Png && vips_image_get_typeof(img, "interlaced") &&
         vips_image_get_int(img, "interlaced", &interlaced) == 0 && interlaced;
}
}  // namespace

namespace {
// The loader the content names; None when it names none of ours.
Loader sniffed_loader(const ImageBytes& bytes) {
  // The loaders' own sniffers read no further than the first bytes.
  const std::string head = bytes.head(4096);
  const auto* d = reinterpret_cast<const std::uint8_t*>(head.data());
  const std::size_t n = head.size();
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return Loader::Bmp;  // no BMP loader of the library's is trusted
  const char* found = n ? vips_foreign_find_load_buffer(d, n) : nullptr;
  if (!found) return Loader::None;
  // libvips answers with a class name such as "VipsForeignLoadPngBuffer", so the format is
  // searched for inside the lower-cased name.
  std::string name(found);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::pair<const char*, Loader> names[] = {{"jpeg", Loader::Jpeg}, {"png", Loader::Png},
                                                  {"gif", Loader::Gif},   {"tiff", Loader::Tiff},
                                                  {"webp", Loader::Webp}, {"heif", Loader::Heif}};
  for (const auto& [key, loader] : names)
    if (name.find(key) != std::string::npos) return loader;
  return Loader::None;
}
}  // namespace

// `opened_w` and `opened_h` receive the size as opened: after a JPEG shrink, but before the factor
// from `pick` is applied.
Result<VipsRef> open_bounded(const ImageBytes& bytes, Loader loader, OpenOptions options, const ShrinkPick& pick,
                             int* opened_w, int* opened_h) {
  auto open = [&](Loader l) {
    // HEIF pictures decode whole whatever the access; random access lets
    // the loader apply their orientation.
    options.access = l == Loader::Heif ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL;
    return open_image(bytes, l, options);
  };
  auto first = open(loader);
  if (!first.ok()) {
    // A file whose extension's loader refuses it (a JPEG named .png) is
    // read by the loader its content names; else the first error stands.
    const Loader named = sniffed_loader(bytes);
    if (named == Loader::None || named == loader) return first;
    // The shrink was chosen for the loader that refused the file. Resetting it also keeps the size
    // check below from multiplying by a factor that was not applied.
    options.jpeg_shrink = 1;
    auto second = open(named);
    if (!second.ok()) return first;
    first = std::move(second);
    loader = named;
  }
  VipsRef img = std::move(*first);
  const int w = vips_image_get_width(img.img), h = vips_image_get_height(img.img);
  if (opened_w) *opened_w = w;
  if (opened_h) *opened_h = h;
  // The limit concerns the stored picture, so the JPEG shrink is multiplied back: 500x375 opened
  // at 8 is checked as 4000x3000.
  KAVO_TRY(check_pixel_limit(std::int64_t(w) * options.jpeg_shrink, std::int64_t(h) * options.jpeg_shrink,
                             holds_whole(loader, img.img)));
  // Smaller pictures are returned as opened, without asking `pick`, and so may be well above the
  // caller's box.
  if (std::int64_t(w) * h <= kShrinkAbovePixels) return img;
  const int k = std::max(1, pick(w, h, orientation_of(img.img)));
  if (k == 1) return img;
  if (loader == Loader::Webp) {
    // WebP can scale while decoding, so it is opened again at 1/k, 0.25 for k = 4, after the first
    // image has been let go.
    img.reset(nullptr);
    options.webp_scale = 1.0 / k;
    return open(loader);
  }
  VipsImage* out = nullptr;
  // The other formats are averaged over blocks of k by k pixels as they are read. The picture is
  // still in its stored orientation here, which is why `pick` is given that orientation.
  if (vips_shrink(img.img, &out, double(k), double(k), nullptr)) return Err(vips_error_text(options.error_fallback));
  return VipsRef(out);
}

}  // namespace kavo::media
