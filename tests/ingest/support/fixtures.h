// Image files made by the tests themselves, with libvips and exiv2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/queue.h"
#include "app/app_state.h"

namespace kavo::test {

// A w x h image with `bands` 8-bit bands (16-bit when `sixteen`) whose pixels
// follow `seed`, saved in the format of `path`'s extension (.jpg .png .gif
// .tif .webp .heic; .bmp is written by hand, 24 bits).
void write_image(const std::filesystem::path& path, int w, int h, int bands = 3, int seed = 1,
                 bool sixteen = false);
// An image from 8-bit pixels, saved by the extension.
void write_pixels(const std::filesystem::path& path, int w, int h, int bands, const std::vector<std::uint8_t>& px);
// A one-band (grey) JPEG at quality 100 from 8-bit pixels: flat 8 x 8 blocks
// decode to their exact values.
void write_grey_jpeg(const std::filesystem::path& path, int w, int h, const std::vector<std::uint8_t>& px);
// Re-encodes `src` into the format of `dst`'s extension, metadata kept.
void convert(const std::filesystem::path& src, const std::filesystem::path& dst);
// A uniform image of one grey value.
void write_flat(const std::filesystem::path& path, int w, int h, int value);
// A BMP with the given bit depth (8: palette, 24, 32: bit fields with alpha).
void write_bmp(const std::filesystem::path& path, int w, int h, int bits);

// EXIF fields written with exiv2; the lens as raw bytes (NULs kept).
struct ExifFields {
  std::optional<std::string> lens_raw = {};
  std::optional<std::pair<std::int64_t, std::int64_t>> focal = {};  // numerator, denominator
  bool focal_signed = false;
  std::optional<std::string> make = {};
  std::optional<int> orientation = {};
};
void write_exif(const std::filesystem::path& path, const ExifFields& f);

// Whether exiv2 writes EXIF into files of `ext` (not GIF, BMP or HEIF).
bool takes_exif(const std::string& ext);
// A whole 300 x 200 file of the admitted extension `ext` (lower case): ".raw"
// is a TIFF, as most raw files are built; a lens, a focal length and
// orientation 6 written where exiv2 writes EXIF.
void write_admitted(const std::filesystem::path& path, const std::string& ext);

void touch(const std::filesystem::path& path, std::int64_t mtime);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

// Image size of a JPEG (via libvips).
std::pair<int, int> image_size(const std::filesystem::path& path);

// An application state on a fresh library in `dir` (its data directory
// dir/kavo-data), AI queue of `queue_cap`.
struct TestState {
  std::shared_ptr<app::AppState> state;
  ai::AIReceiver rx;
};
TestState make_state(const std::filesystem::path& dir, std::size_t queue_cap = 1000);

// Log lines (newest first) that contain `needle`.
std::vector<std::string> log_lines_with(const std::string& needle);

// True while the slot holds a watcher; read under the slot's lock.
inline bool has_watcher(ingest::WatcherSlot& slot) {
  base::MutexLock g(slot.lock);
  return slot.watcher != nullptr;
}

}  // namespace kavo::test
