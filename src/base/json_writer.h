// JSON text written straight into a string, in the form the page receives
// (json_text's, base/json.h), for answers too large to build as a Json tree
// first. One writer per string; any thread, one at a time per writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavo::base {

// Appends to `out`, which it does not own. Values inside an object each
// follow a key(); the writer puts the commas in but does not check nesting.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The member name; the next call writes its value.
  void key(std::string_view name);

  // Texts ASCII only (other characters as \u escapes, invalid UTF-8 as
  // U+FFFD), byte for byte as the JSON library's dump with ensure_ascii.
  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // The shortest digits that read back as the same double, kept with a
  // fraction (50.0) and in the library's choice of fixed or exponent form
  // (1e-7, 1e+16); null when not finite.
  void number(double v);
  // The same for a 32-bit float: its own shortest digits (0.3f -> 0.3).
  void float32(float v);
  void boolean(bool v);
  void null();
  // A whole tree, as json_text writes it.
  void value(const Json& j);

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;  // a value was written at this level
};

}  // namespace kavo::base
