// JPEG decoding with libjpeg itself, the file read once in 64 KB chunks: one
// pass over the headers, the scale picked from them, the scanlines written
// straight into the caller's buffer. The image library's JPEG loader feeds
// libjpeg through a 4 KB window, which keeps libjpeg off its fast entropy
// decoder most of the time; 64 KB keep it on.
//
// The pixels are those of the library's loader at the same shrink: the same
// libjpeg with its default settings, the scaled image cropped to whole source
// pixels as the loader crops it, then turned upright as make_upright turns
// it. Only clean files are taken: a damaged file (any libjpeg error or
// warning), CMYK, more than 8 bits or an EXIF block this reader does not
// fully understand is left to the library's loader, which then decides as it
// always did, with its own error text. Included only by media/*.cpp; safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/vips_image.h"

namespace kavo::media {

// What the headers say: the stored size and the EXIF orientation (1-8).
struct JpegHeader {
  int width = 0;
  int height = 0;
  int orientation = 1;
};

// Picks the shrink (1, 2, 4 or 8) from the headers; 0 leaves the file
// undecoded (a picture past the pixel limit).
using JpegShrink = std::function<int(const JpegHeader&)>;
// The buffer for `w` x `h` pixels of `bands` samples, rows packed; asked for
// at most once, and the caller owns it (also when the decode then fails).
using PixelSink = std::function<std::uint8_t*(int w, int h, int bands)>;

// Decodes the file `path` upright into the sink's buffer; `rgb` expands grey to three
// bands. False when the file is left to the library's loader (then the
// buffer's content means nothing); `header` is filled whenever the headers
// were read, so that the loader can open once at the right shrink. A file
// that cannot be opened, is empty, not regular or too large is left to the
// loader too (whose read gives the error).
bool decode_jpeg_direct(const std::string& path, bool rgb, const JpegShrink& shrink, const PixelSink& sink,
                        JpegHeader* header);

}  // namespace kavo::media
