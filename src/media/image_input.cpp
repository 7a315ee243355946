#include "media/image_input.h"

#include "media/image_decode.h"
#include "media/jpeg_decode.h"
#include "media/vips_image.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace kavo::media {
namespace {


std::string last_vips_error() { return vips_error_text("unknown image error"); }

// The largest JPEG shrink that keeps both sides at least `min_side`; 1 for
// 0 or a smaller picture.
int side_shrink(int w, int h, int min_side) {
  if (min_side <= 0) return 1;
  for (int k : {8, 4, 2})
    if (w / k >= min_side && h / k >= min_side) return k;
  return 1;
}

// Opens the bytes with the loader of the extension's format (vips itself
// would sniff the content). A JPEG whose headers libjpeg read opens once at
// the shrink they give; else the first open tells the size.
Result<VipsRef> load_by_extension(const ImageBytes& bytes, const ImageFormat& format, const JpegHeader& header,
                                  int min_side) {
  OpenOptions options;
  options.error_fallback = "unknown image error";
  if (format.loader != Loader::Heif) options.access = VIPS_ACCESS_SEQUENTIAL;
  const bool jpeg = format.loader == Loader::Jpeg;
  if (jpeg && header.width > 0) options.jpeg_shrink = side_shrink(header.width, header.height, min_side);
  // Past kShrinkAbovePixels each side stays at least `min_side`; without one,
  // the picture shrinks to at most that many pixels.
  auto pick = [min_side](int w, int h, int) {
    return min_side > 0 ? std::max(1, std::min(w / min_side, h / min_side)) : shrink_to_bound(w, h);
  };
  auto img = open_bounded(bytes, format.loader, options, pick);
  if (!img) return img;
  if (jpeg && header.width <= 0) {
    const int k = side_shrink(vips_image_get_width(img->img), vips_image_get_height(img->img), min_side);
    if (k > 1) {
      options.jpeg_shrink = k;
      img->reset(nullptr);
      img = open_bounded(bytes, format.loader, options, pick);
      if (!img) return img;
    }
  }
  KAVO_TRY(make_upright(*img));
  return img;
}

}  // namespace

Result<Rgb8Image> decode_rgb8(const std::filesystem::path& path, int min_side) {
  PathTurn turn(path.string());
  ensure_vips();
  VipsErrors errors;
  const ImageFormat* format = format_of_path(path.string());
  if (!format || !format->embedded) return Err("unsupported image format");
  JpegHeader header;
  if (format->loader == Loader::Jpeg) {
    Rgb8Image out;
    auto shrink = [min_side](const JpegHeader& hd) {
      return check_pixel_limit(hd.width, hd.height, false).ok() ? side_shrink(hd.width, hd.height, min_side) : 0;
    };
    auto sink = [&out](int w, int h, int bands) {
      out.width = w;
      out.height = h;
      out.pixels.resize(std::size_t(w) * std::size_t(h) * std::size_t(bands));
      return out.pixels.data();
    };
    if (decode_jpeg_direct(path.string(), true, shrink, sink, &header)) return out;
    if (header.width > 0) KAVO_TRY(check_pixel_limit(header.width, header.height, false));
  }
  KAVO_TRY_ASSIGN(const ImageBytes bytes, read_image_bytes(path.string()));
  KAVO_TRY_ASSIGN(VipsRef im, load_by_extension(bytes, *format, header, min_side));

  VipsImage* t = nullptr;
  if (vips_image_get_interpretation(im.img) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(im.img) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(im.img, &t, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      return Err(last_vips_error());
    im.reset(t);
  }
  if (vips_image_get_bands(im.img) > 3) {
    if (vips_extract_band(im.img, &t, 0, "n", 3, nullptr) != 0) return Err(last_vips_error());
    im.reset(t);
  } else if (vips_image_get_bands(im.img) < 3) {
    VipsImage* bands[3] = {im.img, im.img, im.img};
    if (vips_bandjoin(bands, &t, 3, nullptr) != 0) return Err(last_vips_error());
    im.reset(t);
  }
  if (vips_image_get_format(im.img) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(im.img, &t, nullptr) != 0) return Err(last_vips_error());
    im.reset(t);
  }
  Rgb8Image out;
  out.width = vips_image_get_width(im.img);
  out.height = vips_image_get_height(im.img);
  if (out.width <= 0 || out.height <= 0 || vips_image_get_bands(im.img) != 3) return Err("decoded image has no pixels");
  // Written straight into the vector, as vips_image_write_to_memory would
  // into a buffer of its own.
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  VipsRef dest(vips_image_new_from_memory(out.pixels.data(), out.pixels.size(), out.width, out.height, 3,
                                          VIPS_FORMAT_UCHAR));
  if (!dest.img || vips_image_write(im.img, dest.img) != 0) return Err(last_vips_error());
  return out;
}

namespace {

// Contributions of source samples to each output sample along one axis.
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // `count` weights per output, from offset start index
  std::vector<int> offset;
};

Taps triangle_taps(int src, int dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);  // widen the kernel when reducing
  const double support = scale;                // triangle support 1, widened
  for (int x = 0; x < dst; ++x) {
    const double centre = (x + 0.5) * ratio;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    lo = std::clamp(lo, 0, src - 1);
    hi = std::clamp(hi, lo + 1, src);
    t.start[x] = lo;
    t.offset[x] = static_cast<int>(t.weights.size());
    double sum = 0;
    std::vector<double> w;
    for (int i = lo; i < hi; ++i) {
      const double d = std::abs((i + 0.5 - centre) / scale);
      const double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(v);
      sum += v;
    }
    if (sum <= 0) {  // centre between samples at the very edge: nearest one
      w.assign(w.size(), 0.0);
      w[std::clamp(static_cast<int>(centre) - lo, 0, static_cast<int>(w.size()) - 1)] = 1.0;
      sum = 1.0;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
    t.count[x] = hi - lo;
  }
  return t;
}

}  // namespace

Rgb8Image resize_triangle(const Rgb8Image& src, int w, int h) {
  const Taps tx = triangle_taps(src.width, w);
  const Taps ty = triangle_taps(src.height, h);
  // Horizontal pass in float, row by row as the vertical pass reaches them:
  // its windows only move down, so a ring of the widest window's rows holds
  // every row still needed (a whole-image intermediate was a fresh mapping,
  // zeroed and faulted in, for every photo).
  const std::size_t mrow = static_cast<size_t>(w) * 3;
  const int ring = std::max(1, *std::max_element(ty.count.begin(), ty.count.end()));
  std::vector<float> mid(mrow * static_cast<size_t>(ring));
  auto horizontal = [&](int y) {
    const std::uint8_t* row = src.pixels.data() + static_cast<size_t>(y) * src.width * 3;
    float* o = mid.data() + static_cast<size_t>(y % ring) * mrow;
    for (int x = 0; x < w; ++x) {
      const float* wt = tx.weights.data() + tx.offset[x];
      const std::uint8_t* p = row + static_cast<size_t>(tx.start[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (int k = 0; k < tx.count[x]; ++k, p += 3) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
      }
      o[x * 3] = r;
      o[x * 3 + 1] = g;
      o[x * 3 + 2] = b;
    }
  };
  Rgb8Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 3);
  std::vector<float> acc(mrow);
  int next = 0;  // the first source row not yet through the horizontal pass
  for (int y = 0; y < h; ++y) {
    const int first = ty.start[y];
    for (next = std::max(next, first); next < first + ty.count[y]; ++next) horizontal(next);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = ty.weights.data() + ty.offset[y];
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* r = mid.data() + static_cast<size_t>((first + k) % ring) * mrow;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wt[k] * r[i];
    }
    std::uint8_t* o = out.pixels.data() + static_cast<size_t>(y) * w * 3;
    for (size_t i = 0; i < acc.size(); ++i)
      o[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return out;
}

void fill_pixel_tensor(const Rgb8Image& img, float* out) {
  const size_t plane = static_cast<size_t>(img.width) * img.height;
  const std::uint8_t* p = img.pixels.data();
  for (size_t i = 0; i < plane; ++i, p += 3) {
    for (int c = 0; c < 3; ++c) {
      float v = static_cast<float>(p[c]) / 255.0f;
      v = v + -0.5f;
      out[c * plane + i] = v * 2.0f;
    }
  }
}

Result<std::vector<float>> image_tensor(const std::filesystem::path& path) {
  KAVO_TRY_ASSIGN(Rgb8Image img, decode_rgb8(path));
  const Rgb8Image small = (img.width == kImageSide && img.height == kImageSide)
                              ? std::move(img)
                              : resize_triangle(img, kImageSide, kImageSide);
  std::vector<float> t(kImageTensorLen, 0.0f);
  fill_pixel_tensor(small, t.data());
  return t;
}

}  // namespace kavo::media
