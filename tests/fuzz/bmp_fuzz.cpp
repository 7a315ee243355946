// decode_bmp on any bytes: it answers an error or a picture whose every
// pixel was written from the file, never reading past the buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "media/image_decode.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// Run-length data of a few bytes may claim the product's whole 50-megapixel
// bound, which costs a fuzzing run hundreds of MB and most of its speed;
// such claims are left out here (the bound itself is tested in tests/ingest).
bool huge_run_length(const std::uint8_t* d, std::size_t size) {
  if (size < 54 || le32(d + 14) < 40) return false;
  const std::uint32_t comp = le32(d + 30);
  const std::int64_t w = std::int32_t(le32(d + 18)), h = std::int32_t(le32(d + 22));
  return (comp == 1 || comp == 2) && w * h > (std::int64_t(1) << 22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (huge_run_length(data, size)) return 0;
  auto px = kavo::media::decode_bmp(data, size);
  if (!px.ok()) return 0;
  FUZZ_CHECK(px->width > 0 && px->height > 0);
  FUZZ_CHECK(px->bands == 3 || px->bands == 4);
  // Touch every sample, so a short buffer shows as an overflow here.
  unsigned sum = 0;
  for (std::size_t i = 0; i < px->size(); ++i) sum += px->data.get()[i];
  volatile unsigned keep = sum;
  (void)keep;
  return 0;
}
