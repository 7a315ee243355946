// EXIF reading (exiv2 behind read_lens_focal, with its copying file access)
// on any bytes: never a crash or an escaped exception, a lens that is valid
// UTF-8 text and a focal length that is a positive finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "ingest/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kavo::ingest::LensFocal lf = kavo::ingest::read_lens_focal(kavo::fuzz::as_file(data, size));
  if (lf.lens) FUZZ_CHECK(!lf.lens->empty() && kavo::base::is_valid_utf8(*lf.lens));
  if (lf.focal_length) FUZZ_CHECK(std::isfinite(*lf.focal_length) && *lf.focal_length > 0);
  return 0;
}
