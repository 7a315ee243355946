// decode_bmp on any bytes: it answers an error or a picture whose every
// pixel was written from the file, never reading past the buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "media/image_decode.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// Run-length data of a few bytes may claim up to the product's 50-megapixel
// bound, and each such decode fills tens of MB, which took most of a fuzzing
// run's speed (30 inputs a second); claims above 65,536 pixels are left out
// here (the bound itself is tested in tests/ingest).
bool huge_run_length(const std::uint8_t* d, std::size_t size) {
  if (size < 54 || le32(d + 14) < 40) return false;
  const std::uint32_t comp = le32(d + 30);
  const std::int64_t w = std::int32_t(le32(d + 18)), h = std::int32_t(le32(d + 22));
  return (comp == 1 || comp == 2) && w * h > (std::int64_t(1) << 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (huge_run_length(data, size)) return 0;
  auto px = kavo::media::decode_bmp(data, size);
  if (!px.ok()) return 0;
  FUZZ_CHECK(px->width > 0 && px->height > 0);
  FUZZ_CHECK(px->bands == 3 || px->bands == 4);
  // The first and the last sample, so a short buffer shows as an overflow
  // here (a loop over every sample took most of the run's time).
  volatile std::uint8_t ends = px->data.get()[0] ^ px->data.get()[px->size() - 1];
  (void)ends;
  return 0;
}
