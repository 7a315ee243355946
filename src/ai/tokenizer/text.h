// Text helpers of the tokenizer: UTF-8 stepping, Oniguruma patterns with the
// match iteration of the tokenizer.json reference implementation, the split
// behaviours, and the Unicode normalisations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kavo::ai::tokenizer {

using Span = std::pair<size_t, size_t>;  // byte range [first, second)

// Length in bytes of the UTF-8 sequence that starts with byte b (1 for stray bytes).
inline size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}

// Code point at byte i of valid UTF-8; *len receives its length.
char32_t decode_at(std::string_view s, size_t i, size_t* len);
void append_utf8(std::string& out, char32_t c);

bool is_whitespace(char32_t c);  // Unicode White_Space
bool is_word_char(char32_t c);   // \w: alphanumeric, marks, connector punctuation, joiners

// A compiled Oniguruma expression (UTF-8, default syntax), shared read-only.
class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  // Non-overlapping matches, left to right; an empty match right after the
  // previous match is skipped by stepping one character.
  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  Regex() = default;
  void* re_ = nullptr;  // OnigRegex
};

// A Split or Replace pattern: a literal string or a regular expression.
class Pattern {
 public:
  static Result<Pattern> literal(std::string text);
  static Result<Pattern> regex(std::string_view expr);
  // The matches in text, as the reference implementation reports them.
  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The ranges that a Split pre-tokenizer keeps, in order; empty ranges
// included (callers drop them). `invert` swaps matches and gaps.
std::vector<Span> split_ranges(std::string_view text, const Pattern& pattern,
                               SplitBehavior behavior, bool invert);

// Replaces every match of pattern in s with content. True when that deleted
// the first character (a match at the start replaced by nothing).
bool replace_all(std::string& s, const Pattern& pattern, std::string_view content);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
void normalize_unicode(std::string& s, NormalForm form);
// Per character full lower-casing (no context rules), as the reference does.
void lowercase(std::string& s);

}  // namespace kavo::ai::tokenizer
