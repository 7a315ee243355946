// The JPEG reader of media/ (its EXIF orientation parser, its source
// manager, the scaled and turned copy into the caller's buffer) on any
// bytes: it either leaves the file to the library's loader or fills exactly
// the buffer it asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_check.h"
#include "media/image_decode.h"
#include "media/jpeg_decode.h"

namespace {
// Far below the product's pixel limit, so that a header claiming a huge
// picture does not spend the fuzzer's memory.
constexpr std::int64_t kMaxFuzzPixels = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavo::media;
  kavo::media::ensure_vips();
  const std::string path = kavo::fuzz::as_file(data, size);
  // The shrink and the band expansion vary with the input's length, so that
  // one corpus reaches every scale.
  const int shrink = 1 << (size % 4);
  const bool rgb = (size / 4) % 2;
  std::unique_ptr<std::uint8_t, void (*)(void*)> buf(nullptr, std::free);
  int bw = 0, bh = 0, bb = 0, asked = 0;
  auto pick = [&](const JpegHeader& h) {
    FUZZ_CHECK(h.orientation >= 1 && h.orientation <= 8);
    return std::int64_t(h.width) * h.height > kMaxFuzzPixels ? 0 : shrink;
  };
  auto sink = [&](int w, int h, int bands) -> std::uint8_t* {
    FUZZ_CHECK(++asked == 1);
    FUZZ_CHECK(w > 0 && h > 0 && (bands == 1 || bands == 3));
    FUZZ_CHECK(!rgb || bands == 3);
    bw = w, bh = h, bb = bands;
    buf.reset(static_cast<std::uint8_t*>(std::malloc(std::size_t(w) * h * bands)));
    return buf.get();
  };
  JpegHeader header;
  if (!decode_jpeg_direct(path, rgb, pick, sink, &header)) return 0;
  FUZZ_CHECK(asked == 1);
  const bool swaps = header.orientation >= 5;
  FUZZ_CHECK((swaps ? bh : bw) == header.width / shrink);
  FUZZ_CHECK((swaps ? bw : bh) == header.height / shrink);
  volatile std::uint8_t ends = buf.get()[0] ^ buf.get()[std::size_t(bw) * bh * bb - 1];
  (void)ends;
  return 0;
}
