/*
 * Finds the row of an extension by a linear search through one constant table; a path is first cut
 * down to its extension. The pointers returned point into that table, so they stay valid for the
 * life of the process.
 */
#include "media/formats.h"

namespace kavo::media {
namespace {

// Extensions here must be lower case and at most 8 characters, or the lookup cannot match them.
constexpr ImageFormat kFormats[] = {
    // extension, loader, content type, scanned, thumbnailed, embedded
    {"jpg", Loader::Jpeg, "image/jpeg", true, true, true},
    {"jpeg", Loader::Jpeg, "image/jpeg", true, true, true},
    {"jpe", Loader::Jpeg, nullptr, false, false, true},
    {"jfif", Loader::Jpeg, nullptr, false, false, true},
    {"png", Loader::Png, "image/png", true, true, true},
    {"gif", Loader::Gif, "image/gif", true, true, true},
    {"bmp", Loader::Bmp, "image/bmp", true, true, true},
    {"tif", Loader::Tiff, "image/tiff", true, true, true},
    {"tiff", Loader::Tiff, "image/tiff", true, true, true},
    {"webp", Loader::Webp, "image/webp", true, true, true},
    // HEIF files are admitted and embedded but get no thumbnail.
    {"heic", Loader::Heif, "image/heic", true, false, true},
    {"heif", Loader::Heif, "image/heif", true, false, true},
    {"avif", Loader::Heif, "image/avif", false, false, true},
    // Admitted into the library without any decoder.
    {"raw", Loader::None, nullptr, true, false, false},
    {"svg", Loader::None, "image/svg+xml", false, false, false},
};

}  // namespace

std::span<const ImageFormat> image_formats() { return kFormats; }

const ImageFormat* format_of_extension(std::string_view extension) {
  // The length limit is the size of `low` below.
  if (extension.empty() || extension.size() > 8) return nullptr;
  char low[8];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    low[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  std::string_view l(low, extension.size());
  for (const auto& f : kFormats)
    if (f.extension == l) return &f;
  return nullptr;
}

std::string extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".jpg" gives "", "a.b/c" gives "" because
  // the folder is cut off first, and "x.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// The temporary string lives until the lookup has returned, and the row does not refer to it.
const ImageFormat* format_of_path(std::string_view path) { return format_of_extension(extension_of(path)); }

}  // namespace kavo::media
