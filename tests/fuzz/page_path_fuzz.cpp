// The page form of file names (any bytes a Linux name may hold): valid UTF-8
// that reads back as the same bytes, and any text from the page read back
// without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/page_path.h"
#include "base/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string page = kavo::base::to_page_path(bytes);
  FUZZ_CHECK(kavo::base::is_valid_utf8(page));
  FUZZ_CHECK(kavo::base::from_page_path(page) == bytes);
  (void)kavo::base::from_page_path(bytes);
  return 0;
}
