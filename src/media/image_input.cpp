#include "media/image_input.h"

#include "media/image_decode.h"
#include "media/vips_image.h"

#include <memory>

namespace kavo::media {
namespace {


std::string last_vips_error() { return vips_error_text("unknown image error"); }

// Opens the file with the loader of its extension's format (vips itself
// would sniff the content), reading the file once for both opens of a JPEG
// (the first reads the header only), and makes it 8-bit RGB. Not yet
// upright: callers turn it when it is small.
Result<VipsRef> load_rgb8(const std::filesystem::path& path, int min_side) {
  const ImageFormat* format = format_of_path(path.string());
  if (!format || !format->embedded) return Err("unsupported image format");
  KAVO_TRY_ASSIGN(ImageBytes bytes, read_image_bytes(path.string()));
  OpenOptions options;
  options.error_fallback = "unknown image error";
  if (format->loader != Loader::Heif) options.access = VIPS_ACCESS_SEQUENTIAL;
  KAVO_TRY_ASSIGN(VipsRef im, open_image(bytes, format->loader, options));
  if (format->loader == Loader::Jpeg && min_side > 0) {
    const int w = vips_image_get_width(im.img), h = vips_image_get_height(im.img);
    for (int k : {8, 4, 2}) {
      if (w / k >= min_side && h / k >= min_side) {
        options.jpeg_shrink = k;
        im.reset(nullptr);
        KAVO_TRY_ASSIGN(VipsRef smaller, open_image(bytes, format->loader, options));
        im = std::move(smaller);
        break;
      }
    }
  }
  VipsImage* t = nullptr;
  if (vips_image_get_interpretation(im.img) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(im.img) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(im.img, &t, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return Err(last_vips_error());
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
  return im;
}

// The pixels of an 8-bit RGB image, computed now; the buffer is the
// library's (g_free).
Result<std::unique_ptr<std::uint8_t, void (*)(void*)>> rgb8_pixels(VipsImage* im) {
  size_t len = 0;
  void* mem = vips_image_write_to_memory(im, &len);
  if (!mem) return Err(last_vips_error());
  std::unique_ptr<std::uint8_t, void (*)(void*)> px(static_cast<std::uint8_t*>(mem), g_free);
  const int w = vips_image_get_width(im), h = vips_image_get_height(im);
  if (w <= 0 || h <= 0 || len != static_cast<size_t>(w) * h * 3) return Err("decoded image has no pixels");
  return px;
}

}  // namespace

Result<Rgb8Image> decode_rgb8(const std::filesystem::path& path, int min_side) {
  ensure_vips();
  VipsErrors errors;
  KAVO_TRY_ASSIGN(VipsRef im, load_rgb8(path, min_side));
  KAVO_TRY(make_upright(im));
  KAVO_TRY_ASSIGN(auto px, rgb8_pixels(im.img));
  Rgb8Image out;
  out.width = vips_image_get_width(im.img);
  out.height = vips_image_get_height(im.img);
  out.pixels.assign(px.get(), px.get() + static_cast<size_t>(out.width) * out.height * 3);
  return out;
}

void fill_pixel_tensor(const Rgb8Image& img, float* out) {
  fill_pixel_tensor(img.pixels.data(), img.width, img.height, out);
}

void fill_pixel_tensor(const std::uint8_t* rgb, int width, int height, float* out) {
  const size_t plane = static_cast<size_t>(width) * height;
  const std::uint8_t* p = rgb;
  for (size_t i = 0; i < plane; ++i, p += 3) {
    for (int c = 0; c < 3; ++c) {
      float v = static_cast<float>(p[c]) / 255.0f;
      v = v + -0.5f;
      out[c * plane + i] = v * 2.0f;
    }
  }
}

Result<std::vector<float>> image_tensor(const std::filesystem::path& path) {
  ensure_vips();
  VipsErrors errors;
  KAVO_TRY_ASSIGN(VipsRef im, load_rgb8(path, 2 * kImageSide));
  // The library's triangle filter, straight from the decoder's rows; the
  // square result is turned upright once small.
  const int w = vips_image_get_width(im.img), h = vips_image_get_height(im.img);
  if (w != kImageSide || h != kImageSide) {
    VipsImage* t = nullptr;
    if (vips_resize(im.img, &t, double(kImageSide) / w, "vscale", double(kImageSide) / h, "kernel",
                    VIPS_KERNEL_LINEAR, nullptr) != 0)
      return Err(last_vips_error());
    im.reset(t);
  }
  KAVO_TRY(make_upright(im));
  KAVO_TRY_ASSIGN(auto px, rgb8_pixels(im.img));
  if (vips_image_get_width(im.img) != kImageSide || vips_image_get_height(im.img) != kImageSide)
    return Err("model input has the wrong size");
  std::vector<float> t(kImageTensorLen);
  fill_pixel_tensor(px.get(), kImageSide, kImageSide, t.data());
  return t;
}

}  // namespace kavo::media
