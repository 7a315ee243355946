#include "base/utf8.h"

#include <unicode/utf8.h>

namespace kavo::base {

// ICU's U8_NEXT decodes strictly (no surrogates, overlong forms or values
// past U+10FFFF) and steps over one maximal invalid subpart at a time, the
// unit Unicode recommends replacing with one U+FFFD. Its index and length
// may be size_t, so any length of input is walked whole.

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    U8_NEXT(p, i, s.size(), c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, s.size(), c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace kavo::base
