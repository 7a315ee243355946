// The JSON library's own text of a value as the page used to receive it:
// its dump (ASCII only, invalid UTF-8 replaced), then the leading zeros of
// the exponents dropped outside strings. The reference the writer of
// base/json_writer.h is held to.
#pragma once

#include <string>

#include "base/json.h"

namespace kavo::test {

inline std::string library_json_text(const Json& j) {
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

}  // namespace kavo::test
