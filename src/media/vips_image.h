// The image library as the media layer's own files use it: the holder of
// one image reference and the one opener of a file by its format's loader.
// Included only by media/*.cpp (it brings in the libvips headers).
#pragma once

#include <vips/vips.h>

#include <string>

#include "base/result.h"
#include "media/formats.h"

namespace kavo::media {

// Owns one reference to a VipsImage; move-only.
struct VipsRef {
  VipsImage* img = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* i) : img(i) {}
  VipsRef(VipsRef&& o) noexcept : img(o.img) { o.img = nullptr; }
  VipsRef& operator=(VipsRef&& o) noexcept {
    if (this != &o) reset(o.img), o.img = nullptr;
    return *this;
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (img) g_object_unref(img);
  }
  void reset(VipsImage* i) {
    if (img) g_object_unref(img);
    img = i;
  }
};

// The library's pending error text (trailing white space cut), cleared;
// `fallback` when there is none.
inline std::string vips_error_text(const char* fallback) {
  char* msg = vips_error_buffer_copy();
  std::string s = msg ? msg : "";
  g_free(msg);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? fallback : s;
}

struct OpenOptions {
  VipsAccess access = VIPS_ACCESS_RANDOM;
  bool fail_on_truncated = false;  // else the loader's default (fail on nothing)
  int jpeg_shrink = 1;             // 1, 2, 4 or 8
  const char* error_fallback = "image library error";
};

// Opens `path` with `loader` after starting the library (ensure_vips). BMP
// files go through decode_bmp and come back as 8-bit sRGB.
Result<VipsRef> open_image(const std::string& path, Loader loader, const OpenOptions& options);

}  // namespace kavo::media
