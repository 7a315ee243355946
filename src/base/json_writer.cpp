#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kavo::base {
namespace {

// Bytes that end a run of plain ASCII: controls, '"', '\\', DEL and every
// byte of a multi-byte sequence.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
  return t;
}();

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                       kHex[unit & 15]};
  out.append(esc, 6);
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp <= 0xFFFF) {
    append_u_escape(out, cp);
  } else {
    append_u_escape(out, 0xD7C0u + (cp >> 10));
    append_u_escape(out, 0xDC00u + (cp & 0x3FFu));
  }
}

// One character that is not plain ASCII, starting at s[i]; returns the index
// after what it consumed. A broken sequence gives one U+FFFD for its valid
// start and leaves the byte that broke it to be read again; a byte that
// cannot start a sequence gives one U+FFFD by itself. This is the library's
// replacement rule, so both writers give the same text.
std::size_t append_special(std::string& out, std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  switch (b) {
    case '"': out.append("\\\"", 2); return i + 1;
    case '\\': out.append("\\\\", 2); return i + 1;
    case '\b': out.append("\\b", 2); return i + 1;
    case '\t': out.append("\\t", 2); return i + 1;
    case '\n': out.append("\\n", 2); return i + 1;
    case '\f': out.append("\\f", 2); return i + 1;
    case '\r': out.append("\\r", 2); return i + 1;
    default: break;
  }
  if (b < 0x80) {  // another control, or DEL
    append_u_escape(out, b);
    return i + 1;
  }
  // The well-formed sequences: the lead fixes the length and the range of
  // the second byte; later bytes are 80..BF.
  int more = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2;
    cp = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3;
    cp = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    append_u_escape(out, 0xFFFD);
    return i + 1;
  }
  std::size_t at = i + 1;
  for (int k = 0; k < more; ++k, ++at) {
    const auto c = at < s.size() ? static_cast<unsigned char>(s[at]) : 0;
    if (at >= s.size() || c < lo || c > hi) {
      append_u_escape(out, 0xFFFD);
      return at;
    }
    cp = (cp << 6) | (c & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  append_code_point(out, cp);
  return at;
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    i = append_special(out, s, run);
  }
  out.push_back('"');
}

// A finite value's shortest digits, laid out as the JSON library lays out
// its own (fixed from 1e-4 up to 1e15, a fraction kept on whole numbers,
// otherwise one digit before the point and an exponent), but with the
// exponent's leading zeros dropped.
template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.append("0.0", 3);
    return;
  }
  // d[.ddd]e±x: the shortest digits that read back as the same value.
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char digits[32];
  int k = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp10);
  const int n = exp10 + 1;  // where the point falls after digits[0 .. n)
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
    out.append(".0", 2);
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (kMinExp < n && n <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, exp10 < 0 ? -exp10 : exp10).ptr);
  }
}

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void JsonWriter::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::string(std::string_view s) {
  separate();
  append_string(out_, s);
  need_comma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  append_integer(out_, v);
  need_comma_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  separate();
  append_integer(out_, v);
  need_comma_ = true;
}

void JsonWriter::number(double v) {
  separate();
  append_float(out_, v);
  need_comma_ = true;
}

void JsonWriter::float32(float v) {
  separate();
  append_float(out_, v);
  need_comma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  if (v)
    out_.append("true", 4);
  else
    out_.append("false", 5);
  need_comma_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null", 4);
  need_comma_ = true;
}

void JsonWriter::value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& v : j) value(v);
      end_array();
      return;
    case Json::value_t::string: string(j.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: boolean(j.get<bool>()); return;
    case Json::value_t::number_integer: integer(j.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: unsigned_integer(j.get<std::uint64_t>()); return;
    case Json::value_t::number_float: number(j.get<double>()); return;
    case Json::value_t::null: null(); return;
    default:  // binary and discarded values are never sent; the library's form
      separate();
      out_ += j.dump(-1, ' ', true, Json::error_handler_t::replace);
      need_comma_ = true;
      return;
  }
}

std::string json_text(const Json& j) {
  std::string out;
  JsonWriter(out).value(j);
  return out;
}

}  // namespace kavo::base
