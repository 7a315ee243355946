// Parsing JSON that comes from outside the process, with a nesting limit.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kavo::base {

// How deep a document from outside the process may nest its arrays and
// objects. The library builds and frees a tree recursively, so a document a
// million levels deep would overflow the stack of the thread parsing it.
inline constexpr int kJsonMaxDepth = 128;

// The deepest nesting of arrays and objects in `text`, counted by brackets
// outside strings, stopping as soon as it passes `limit`. Malformed text gets
// some count; the parser refuses it afterwards.
inline int json_depth(std::string_view text, int limit = kJsonMaxDepth) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // an escaped character never ends the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Parses a document that came from outside the process (the page's
// arguments, a downloaded manifest, a file named on the command line). Text
// nested deeper than kJsonMaxDepth is refused before any value is built.
// Pure; any thread.
inline Result<Json> parse_json(std::string_view text) {
  if (json_depth(text) > kJsonMaxDepth)
    return Err("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Err("not valid JSON");
  return j;
}

}  // namespace kavo::base
