/*
 * Turns raw UTF-8 strings into byte ranges, code points and rewritten strings for the other
 * tokenizer stages. A Pattern finds matches either by plain substring search or through a compiled
 * Regex; split_ranges() turns those matches into kept ranges, and replace_all() uses them to
 * rebuild a string. Offsets count bytes, not characters, so they can be passed straight to
 * substr(). Oniguruma is set up once per process, on the first compile; Unicode properties, normal
 * forms and non-ASCII case mapping come from ICU.
 */
#include "ai/tokenizer/text.h"

#define ONIG_ESCAPE_UCHAR_COLLISION  // ICU has its own UChar
#include <oniguruma.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>

namespace kavo::ai::tokenizer {

// Needs i < s.size(). A sequence cut off by the end of s is read as a single byte, so no byte past
// the end is touched. For C3 A9, n is 2, the lead byte gives 0xC3 & 0x1F = 3, and (3 << 6) | 0x29
// = 0xE9.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = utf8_len(b);
  if (i + n > s.size()) n = 1;
  *len = n;
  if (n == 1) return b;
  // The lead byte keeps 7 - n payload bits: 5, 4 or 3 of them for lengths 2, 3 and 4.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Appends to out without clearing it. The value is not checked, so callers must pass a real code
// point. U+2581 takes the three-byte branch and becomes E2 96 81.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Alphabetic covers letters in every script; the join controls are tested apart because their
// general category is none of those in the switch. The underscore counts through connector
// punctuation.
bool is_word_char(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// ---- Regex ----

namespace {
void init_oniguruma() {
  // Compiles may start on several threads at once; call_once makes the later ones wait until the
  // library is ready.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}
}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The capture option keeps plain groups capturing even when the expression also has named
  // groups. On failure info holds details that onig_error_code_to_str() needs for its message, so
  // it is passed on with rc.
  int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return Err("invalid regex " + std::string(pattern) + ": " + reinterpret_cast<char*>(msg));
  }
  // The constructor is private, which rules out make_shared. From the next line on, the Regex owns
  // the handle and its destructor frees it.
  std::shared_ptr<Regex> r(new Regex());
  r->re_ = re;
  return std::shared_ptr<const Regex>(std::move(r));
}

Regex::~Regex() {
  if (re_) onig_free(static_cast<OnigRegex>(re_));
}

// Appends to out. For the empty pattern on "ab" it gives (0,0), (1,1) and (2,2): after each match
// the search starts again at the same place, finds the same empty match, and steps one character.
void Regex::find_all(std::string_view text, std::vector<Span>& out) const {
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  OnigRegion region{};
  size_t last_end = 0;
  bool have_last = false;
  size_t last_match_end = 0;
  while (last_end <= text.size()) {
    // The whole text is passed with a later start position, rather than a shortened text, so
    // look-behind and anchors still see what comes before last_end.
    int r = onig_search(static_cast<OnigRegex>(re_), str, end, str + last_end, end, &region,
                        ONIG_OPTION_NONE);
    // A mismatch and a search error both come back negative, and both end the loop with the
    // matches found so far.
    if (r < 0 || region.num_regs < 1 || region.beg[0] < 0) break;
    auto s = static_cast<size_t>(region.beg[0]);
    auto e = static_cast<size_t>(region.end[0]);
    if (s == e && have_last && last_match_end == e) {
      // Steps a whole character so that the next search does not start inside a sequence. At the
      // end of the text the extra 1 pushes last_end past text.size() and ends the loop.
      last_end += last_end < text.size() ? utf8_len(static_cast<unsigned char>(text[last_end])) : 1;
      continue;
    }
    last_end = e;
    last_match_end = e;
    have_last = true;
    out.emplace_back(s, e);
  }
  // The 0 frees only the arrays inside region; the struct itself is on the stack.
  onig_region_free(&region, 0);
}

// ---- Pattern ----

Result<Pattern> Pattern::literal(std::string text) {
  Pattern p;
  if (text.empty()) {
    // An empty literal matches the empty string at every character boundary.
    KAVO_TRY_ASSIGN(p.regex_, Regex::compile(""));
  } else {
    p.literal_ = std::move(text);
  }
  return p;
}

Result<Pattern> Pattern::regex(std::string_view expr) {
  KAVO_TRY_ASSIGN(auto re, Regex::compile(expr));
  Pattern p;
  p.regex_ = std::move(re);
  return p;
}

void Pattern::find_all(std::string_view text, std::vector<Span>& out) const {
  if (regex_) {
    regex_->find_all(text, out);
    return;
  }
  // Moving on by the literal's length keeps matches from overlapping: "aa" in "aaa" gives only
  // (0,2). It also needs a non-empty literal to advance, which is why literal() turns an empty one
  // into a regex.
  size_t pos = 0;
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal_.size());
    pos += literal_.size();
  }
}

// ---- Split ----

std::vector<Span> split_ranges(std::string_view text, const Pattern& pattern,
                               SplitBehavior behavior, bool invert) {
  // The text as alternating (range, is_match) parts covering all of it.
  std::vector<std::pair<Span, bool>> parts;
  if (text.empty()) {
    parts.push_back({{0, 0}, false});
  } else {
    std::vector<Span> matches;
    pattern.find_all(text, matches);
    size_t prev = 0;
    for (auto [s, e] : matches) {
      // Gaps are added only when they hold text, while matches are added even when empty.
      if (prev != s) parts.push_back({{prev, s}, false});
      parts.push_back({{s, e}, true});
      prev = e;
    }
    if (prev != text.size()) parts.push_back({{prev, text.size()}, false});
  }
  // Only the flags change, not the ranges, so two gaps can now lie side by side.
  if (invert) {
    for (auto& p : parts) p.second = !p.second;
  }

  std::vector<Span> out;
  out.reserve(parts.size());
  // Flag of the part handled just before. The merging cases below are traced with "-" on "a--b",
  // whose parts are "a", "-", "-", "b".
  bool previous = false;
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (auto& p : parts) out.push_back(p.first);
      break;
    case SplitBehavior::Removed:
      for (auto& p : parts)
        if (!p.second) out.push_back(p.first);
      break;
    case SplitBehavior::Contiguous:
      // Joins runs of equal flags: "a", "--", "b". The out.empty() test covers the first part,
      // which has nothing to join.
      for (auto& [span, is_match] : parts) {
        if (is_match == previous && !out.empty()) {
          out.back().second = span.second;
        } else {
          out.push_back(span);
        }
        previous = is_match;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      // Only a match that follows a gap is merged, so the second dash stands alone: "a-", "-",
      // "b".
      for (auto& [span, is_match] : parts) {
        if (is_match && !previous && !out.empty()) {
          out.back().second = span.second;
        } else {
          out.push_back(span);
        }
        previous = is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // The mirror image, walked from the back so that the following part is already in out: "a",
      // "-", "-b". The reverse afterwards restores text order.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        auto& [span, is_match] = *it;
        if (is_match && !previous && !out.empty()) {
          out.back().first = span.first;
        } else {
          out.push_back(span);
        }
        previous = is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
  }
  return out;
}

bool replace_all(std::string& s, const Pattern& pattern, std::string_view content) {
  if (s.empty()) return false;
  std::vector<Span> matches;
  pattern.find_all(s, matches);
  if (matches.empty()) return false;
  // An empty match at 0 deletes nothing, hence the test on its end.
  bool start_deleted = matches[0].first == 0 && matches[0].second > 0 && content.empty();
  std::string out;
  out.reserve(s.size() + matches.size() * content.size());
  size_t prev = 0;
  for (auto [b, e] : matches) {
    // Copies the gap before the match from the old string, so inserted content is never searched
    // again.
    out.append(s, prev, b - prev);
    out.append(content);
    prev = e;
  }
  out.append(s, prev, std::string::npos);
  s = std::move(out);
  return start_deleted;
}

// ---- Unicode ----

namespace {
bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

void normalize_unicode(std::string& s, NormalForm form) {
  if (ascii_only(s)) return;  // ASCII is invariant under all four forms
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  // On an ICU failure s is left as it was, and the caller is not told. The normalizer instances
  // belong to ICU and must not be deleted.
  if (U_FAILURE(status) || !n) return;
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return;
  // toUTF8String() appends, so the old text has to go first.
  s.clear();
  out.toUTF8String(s);
}

void lowercase(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    size_t len;
    char32_t c = decode_at(s, i, &len);
    i += len;
    // Characters alone, so that no context rule (final sigma) applies.
    icu::UnicodeString u(static_cast<UChar32>(c));
    // The root locale keeps results the same whatever the machine's language. One character may
    // become several: U+0130 turns into "i" plus a combining dot.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
  }
  s = std::move(out);
}

}  // namespace kavo::ai::tokenizer
