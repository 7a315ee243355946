/*
 * Converts paths between raw bytes and valid text without losing a byte. U+FFFD serves as the
 * escape mark: to_page_path doubles it or writes it before two hex digits, and from_page_path
 * undoes both in one pass from left to right.
 */
#include "base/page_path.h"

#include <unicode/utf8.h>

#include "base/utf8.h"

namespace kavo::base {

namespace {

constexpr std::string_view kMark = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_page_path(std::string_view s) {
  if (s.find(kMark) == std::string_view::npos && is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, s.size(), c);
    // A U+FFFD spelled out in the name decodes as a valid character; invalid bytes give a negative
    // c instead.
    if (c == 0xFFFD) {
      out.append(kMark).append(kMark);
    } else if (c >= 0) {
      out.append(s.substr(start, i - start));
    } else {
      // One escape per byte of the invalid subpart, so every byte returns.
      for (std::size_t k = start; k < i; ++k) {
        out.append(kMark);
        out.push_back(kHex[p[k] >> 4]);
        out.push_back(kHex[p[k] & 0xF]);
      }
    }
  }
  return out;
}

std::string from_page_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, kMark.size(), kMark) != 0) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t next = i + kMark.size();
    // next is at most s.size(), a position compare accepts. Pairs are taken first: three marks and
    // then E9 read as one U+FFFD and the byte E9.
    if (s.compare(next, kMark.size(), kMark) == 0) {
      out.append(kMark);
      i = next + kMark.size();
      continue;
    }
    const int hi = next + 1 < s.size() ? hex_value(s[next]) : -1;
    // to_page_path escapes only bytes from 80 up, so a mark before 41 is plain text, and later
    // passes copy the digits.
    const int lo = hi >= 8 ? hex_value(s[next + 1]) : -1;
    if (lo < 0) {
      out.append(kMark);
      i = next;
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = next + 2;
  }
  return out;
}

}  // namespace kavo::base
