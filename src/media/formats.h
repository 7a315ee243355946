// The one table of image formats: for each file extension the loader that
// reads it, the content type it is served with, and which callers take it
// (the scanner, the thumbnailer, the AI input). Every caller decides by this
// table, never by a list of its own. Constant data; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kavo::media {

// How a file of the format is read. The loader is chosen by the extension,
// never by the file's content.
enum class Loader { None, Jpeg, Png, Gif, Tiff, Webp, Heif, Bmp };

struct ImageFormat {
  std::string_view extension;  // lower case, without the dot
  Loader loader;
  const char* content_type;  // nullptr: served as "application/octet-stream"
  bool scanned;                   // the scanner admits it into the library
  bool thumbnailed;               // the thumbnailer (and exposure measure) decodes it
  bool embedded;                  // the AI input decodes it
};

// Every row, in a fixed order.
std::span<const ImageFormat> image_formats();

// The row of `extension` (compared after lowering ASCII A-Z only); nullptr
// when it has none.
const ImageFormat* format_of_extension(std::string_view extension);

// Lower-cased (ASCII only) text after the last '.' of the file name; empty
// when there is none.
std::string extension_of(std::string_view path);

// format_of_extension(extension_of(path)).
const ImageFormat* format_of_path(std::string_view path);

}  // namespace kavo::media
