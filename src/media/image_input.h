// Image input of the vision encoder: decode by extension, triangle resize to
// exactly 224 x 224, 8-bit RGB, scaled to -1..1 in NCHW order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::media {

constexpr int kImageSide = 224;
constexpr std::size_t kImageTensorLen = 3 * kImageSide * kImageSide;  // 150528

// The vision encoder's input for one photo, ready to run: kImageTensorLen
// floats in NCHW order, scaled to -1..1.
struct ImageInput {
  std::vector<float> tensor;
};

struct Rgb8Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // RGB, row by row
};

// Decodes with the loader the extension selects, drops any alpha channel and
// expands grey to RGB. For large JPEGs the decoder scales down by a power of
// two on load as long as each side stays at least `min_side` pixels, which
// keeps the later triangle filter over 2 x 2 decoded pixels or more per output
// pixel; 0 decodes at full size. The EXIF orientation is applied. Errors
// are the image library's text.
Result<Rgb8Image> decode_rgb8(const std::filesystem::path& path, int min_side = 2 * kImageSide);

// Resizes exactly to w x h (aspect ratio ignored) with a triangle filter whose
// support widens with the reduction factor; values rounded to 8 bits.
Rgb8Image resize_triangle(const Rgb8Image& src, int w, int h);

// (v / 255 - 0.5) * 2 per channel, channel-major, into `out` (kImageTensorLen).
void fill_pixel_tensor(const Rgb8Image& img224, float* out);

// decode_rgb8 + resize_triangle + fill_pixel_tensor. Errors are the image
// library's text.
Result<std::vector<float>> image_tensor(const std::filesystem::path& path);

}  // namespace kavo::media
