// The one image decoder: decoding and scaling of library images for
// thumbnails, exposure measurement and the AI input. The loader is chosen by
// the file's extension through the format table (media/formats.h), and by
// the content only when that loader refuses the file; the EXIF orientation is applied, so pixels stand as the
// camera meant them (HEIF pictures come upright from their loader). All
// functions are safe from any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/formats.h"

namespace kavo::media {

// 8-bit pixels, rows top to bottom, `bands` interleaved samples per pixel:
// 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::unique_ptr<std::uint8_t, void (*)(void*)> data{nullptr, std::free};

  std::size_t row_bytes() const { return std::size_t(width) * std::size_t(bands); }
  std::size_t size() const { return row_bytes() * std::size_t(height); }
  const std::uint8_t* row(int y) const { return data.get() + row_bytes() * std::size_t(y); }
  std::uint8_t* row(int y) { return data.get() + row_bytes() * std::size_t(y); }

  static Pixels allocate(int w, int h, int bands);
};

// Starts libvips once per process, for every caller: no operation cache
// (files change under their names) and no untrusted loaders (BMP is read by
// decode_bmp instead: it checks the pixel limit before it allocates, and
// needs no loader module found at run time).
void ensure_vips();


// Size that fits inside box_w x box_h with the source's aspect ratio, each
// side rounded half away from zero and at least 1 (small images grow).
struct Size {
  int width;
  int height;
};
Size fit_inside(int w, int h, int box_w, int box_h);

// Decodes `path` by its extension. When `fit_w`/`fit_h` are given (> 0) a
// JPEG may be decoded at 1/2, 1/4 or 1/8 scale as long as the result stays at
// least as large as the fitted size; `full_width`/`full_height` receive the
// source's real size, upright. Samples wider than 8 bits are reduced to 8
// bits. A picture of more than 40 megapixels is shrunk while it is read, to
// the fitted size or, without a box, to at most 40 megapixels; one past the
// pixel limit (1 gigapixel; 50 for GIF, interlaced PNG and BMP, whose
// loaders hold the whole picture) fails with "image too large: W x H" (the
// bounds: media/vips_image.h). A file its extension's loader refuses is read
// by the loader its content names. Callers for one path decode one at a
// time. An empty file fails with a clear error, a damaged one with the image
// library's text.
Result<Pixels> decode_image(const std::string& path, int fit_w = 0, int fit_h = 0,
                            int* full_width = nullptr, int* full_height = nullptr);

enum class Filter { Area, Triangle };

// Resamples to exactly out_w x out_h. Area: each target pixel is the mean of
// the source area it covers (enlarging axes interpolate linearly). Triangle:
// a tent filter widened by the reduction factor.
Pixels resample(const Pixels& src, int out_w, int out_h, Filter filter);

// Drops the alpha band (grey + alpha -> grey, RGBA -> RGB).
Pixels drop_alpha(Pixels src);

// Composites over a flat `background` grey and drops the alpha band; pixels
// without alpha come back as they are.
Pixels flatten_alpha(Pixels src, std::uint8_t background);

// Writes a baseline JPEG without any metadata, so that equal pixels give equal
// bytes.
Status write_jpeg(const Pixels& px, const std::string& path, int quality);

// Decodes a Windows bitmap held in memory (uncompressed 1/4/8/16/24/32 bits,
// bit fields, RLE8 and RLE4). Exposed for tests.
Result<Pixels> decode_bmp(const std::uint8_t* data, std::size_t size);

}  // namespace kavo::media
