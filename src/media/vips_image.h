// The image library as the media layer's own files use it: the holder of
// one image reference and the one opener of a file by its format's loader.
// Included only by media/*.cpp (it brings in the libvips headers).
#pragma once

#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The image library's messages that belong to one decode or encode. The
// library keeps one error buffer for the whole process, appended to by every
// thread (its own workers too) and emptied by any reader, so a reader could
// take another operation's message away or get it mixed into its own. Every
// read of that buffer here goes through this class: under one lock it empties
// the buffer into every scope alive at that moment, so no message is lost and
// each reaches the operations that may have caused it. The library's warnings
// emitted on the scope's own thread are kept too: some loaders (PNG) report
// their failure only that way.
//
// Create one on the stack of the thread doing the work, before the library
// calls whose errors it should catch; it is not to be shared between
// threads. Scopes nest: the innermost is the thread's current one.
class VipsErrors {
 public:
  VipsErrors();
  ~VipsErrors();
  VipsErrors(const VipsErrors&) = delete;
  VipsErrors& operator=(const VipsErrors&) = delete;

  // The library's error messages since this scope began, else this thread's
  // library warnings since then; repeated lines once, trailing white space
  // cut; `fallback` when there is none.
  std::string text(const char* fallback);

  // The thread's current scope, or nullptr.
  static VipsErrors* current();
  // Keeps the library's warnings for the scopes of the thread that emits
  // them (they are still printed as before). Called once, by ensure_vips.
  static void capture_warnings();

 private:
  friend struct VipsErrorRegistry;
  std::string errors_;    // guarded by the registry's lock
  std::string warnings_;  // touched by this scope's thread only
  VipsErrors* outer_ = nullptr;
};

// The error text of the thread's current scope (VipsErrors::text); with no
// scope, whatever the library's buffer holds now.
std::string vips_error_text(const char* fallback);

// The bytes of one image file, read once into memory the image library owns
// by reference count (a blob), so that no loader maps or re-reads the file: an
// empty, cut or lying file then fails its load with the library's text, and
// one that shrinks while it is read is seen at the size it had. (Loaders
// handed a path mapped it, and an empty or shrinking mapping aborts inside
// the library.) Copies share the bytes; safe to read from any thread.
class ImageBytes {
 public:
  ImageBytes() = default;
  ImageBytes(const ImageBytes& o);
  ImageBytes& operator=(ImageBytes o) noexcept;
  ~ImageBytes();
  const std::uint8_t* data() const;
  std::size_t size() const;
  VipsBlob* blob() const { return blob_; }

  // A new reference to a source over the bytes, for one loader: the blob,
  // or for a file kept open, a cursor of its own over the descriptor.
  VipsSource* new_source() const;
  // The first `n` bytes (fewer when the file has fewer).
  std::string head(std::size_t n) const;

 private:
  friend Result<ImageBytes> read_image_bytes(const std::string& path);
  VipsBlob* blob_ = nullptr;
  std::shared_ptr<const int> file_;  // a file kept open instead, read through pread
  std::size_t file_size_ = 0;
};

// Reads the regular file `path` with one open: whole into memory, or for a
// file past kStreamFileBytes kept open and read as the loader asks (a
// sequential loader then holds a few rows of a large TIFF, never the whole
// file). An empty file, one that is not a regular file or larger than
// kMaxImageFileBytes is refused with a clear error.
inline constexpr std::size_t kMaxImageFileBytes = std::size_t(1) << 31;
inline constexpr std::size_t kStreamFileBytes = std::size_t(16) << 20;
Result<ImageBytes> read_image_bytes(const std::string& path);

struct OpenOptions {
  VipsAccess access = VIPS_ACCESS_RANDOM;
  bool fail_on_truncated = false;  // else the loader's default (fail on nothing)
  int jpeg_shrink = 1;             // 1, 2, 4 or 8
  double webp_scale = 1.0;         // the loader's own scaled decode
  const char* error_fallback = "image library error";
};

// Opens the bytes with `loader` after starting the library (ensure_vips).
// BMP files go through decode_bmp and come back as 8-bit sRGB. The image
// keeps the bytes alive for as long as it needs them.
Result<VipsRef> open_image(const ImageBytes& bytes, Loader loader, const OpenOptions& options);

// Bounds on what one decode may hold, checked on the header before any pixel
// is read. A picture of more than kShrinkAbovePixels is read shrinking: with
// sequential access, shrunk as its rows arrive (JPEG and WebP: by their own
// scaled decode), so a decode holds a few source rows and the shrunk picture;
// smaller ones decode whole, as they always did (so stored embeddings stay
// valid). Loaders that stream serve up to kMaxPixels (a 30000 x 30000 scan
// fits); GIF, interlaced PNG and BMP, whose loaders hold the whole picture
// at once, up to kMaxWholePixels (200 MB of RGBA). Past them a file fails
// alone with "image too large: W x H".
inline constexpr std::int64_t kShrinkAbovePixels = 40'000'000;
inline constexpr std::int64_t kMaxPixels = 1'000'000'000;
inline constexpr std::int64_t kMaxWholePixels = 50'000'000;

// The error past the limit for a picture of w x h, if any; `whole`: its
// loader holds the whole picture.
Status check_pixel_limit(std::int64_t w, std::int64_t h, bool whole);

// The least whole factor that brings a w x h picture to at most
// kShrinkAbovePixels (1 for one already there).
int shrink_to_bound(int w, int h);

// Picks the whole shrink factor (>= 1) for a stored w x h picture of EXIF
// orientation `orientation`.
using ShrinkPick = std::function<int(int w, int h, int orientation)>;

// open_image with sequential access, then the pixel limit checked, then a
// picture of more than kShrinkAbovePixels shrunk by `pick`'s factor (box
// filter) in a streaming way. A JPEG already opened at a shrink counts at
// its stored size. `opened_w`/`opened_h` receive the size as opened, before
// the shrink.
Result<VipsRef> open_bounded(const ImageBytes& bytes, Loader loader, OpenOptions options, const ShrinkPick& pick,
                             int* opened_w = nullptr, int* opened_h = nullptr);

// One decode of a file at a time: a PathTurn for a path waits until no
// other PathTurn for the same path is alive (any thread), so the prewarm,
// the grid, the reject metrics and the AI input never decode one file side
// by side. A thread that holds a path's turn passes through a nested one.
class PathTurn {
 public:
  explicit PathTurn(const std::string& path);
  ~PathTurn();
  PathTurn(const PathTurn&) = delete;
  PathTurn& operator=(const PathTurn&) = delete;

  struct Entry;  // one path's lock and its count of turns

 private:
  std::string path_;
  Entry* entry_;
};

// The EXIF orientation the loader found (1-8; 1 when there is none or it is
// out of range).
int orientation_of(VipsImage* img);
// Orientations 5-8 turn the picture a quarter: width and height swap.
inline bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Turns `img` as its orientation says, so its pixels are the picture as the
// camera meant it; nothing is done for orientation 1. The pixels are decoded
// into memory first, since a turn reads a sequential loader out of order.
Status make_upright(VipsRef& img);

}  // namespace kavo::media
