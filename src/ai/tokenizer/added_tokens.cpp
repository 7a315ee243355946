/*
 * Tests the edges of a UTF-8 text for word characters and white space, decoding whole characters
 * rather than bytes.
 */
#include "ai/tokenizer/added_tokens.h"

#include <fmt/format.h>

namespace kavo::ai::tokenizer {

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over continuation bytes to the last character's first byte: for E7 8C AB, p goes
  // from 2 to 0.
  size_t p = s.size() - 1, len;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return is_word_char(decode_at(s, p, &len));
}

bool starts_with_word(std::string_view s) {
  size_t len;
  return !s.empty() && is_word_char(decode_at(s, 0, &len));
}

size_t trailing_space_start(std::string_view s) {
  size_t e = s.size(), len;
  while (e > 0) {
    size_t p = e - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    if (!is_whitespace(decode_at(s, p, &len))) break;
    e = p;
  }
  return e;
}

size_t leading_space_len(std::string_view s) {
  size_t b = 0, len;
  while (b < s.size() && is_whitespace(decode_at(s, b, &len))) b += len;
  return b;
}

}  // namespace kavo::ai::tokenizer
