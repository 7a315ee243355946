// The JSON type used across the back end. Ordered, because record objects
// are sent with their keys in a fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string>

namespace kavo::base {
using Json = nlohmann::ordered_json;

// The compact text of `j` as it goes to the page: ASCII only (other
// characters as \u escapes), invalid UTF-8 replaced by U+FFFD, and every
// number in its shortest form. The library writes at least two exponent
// digits (-1.5e-07); the leading zeros of an exponent are dropped here
// (-1.5e-7). Pure; any thread.
inline std::string json_text(const Json& j) {
  const std::string raw = j.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\') out.push_back(raw[++i]);  // an escape never ends the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == 'e' || c == 'E') && i + 1 < raw.size() && (raw[i + 1] == '-' || raw[i + 1] == '+')) {
      out.push_back(raw[++i]);
      while (i + 2 < raw.size() && raw[i + 1] == '0' && raw[i + 2] >= '0' && raw[i + 2] <= '9') ++i;
    }
  }
  return out;
}

// A 32-bit float as a JSON number: the shortest digits that read back as
// the same float (0.3f -> 0.3, not 0.30000001192092896; 1.0f -> 1.0), as the
// double they name, so the writer prints those digits. Null when not finite.
// to_chars and from_chars ignore the process locale, which GTK sets from the
// environment (strtod would stop at the '.' under a decimal comma). Pure.
inline Json float32_json(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return Json(d);
}

}  // namespace kavo::base

namespace kavo { using base::Json; }
