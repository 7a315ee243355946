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
// number in its shortest form, exponents without leading zeros (-1.5e-7).
// Written by JsonWriter (base/json_writer.h). Pure; any thread.
std::string json_text(const Json& j);

// JSON text already in json_text's form. A command that writes its answer
// straight into text hands it back as this, and it goes to the page as it
// is, neither parsed nor written again.
struct JsonText {
  std::string text;
};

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

namespace kavo { using base::Json; using base::JsonText; }
