/*
 * Looks up fields of a parsed JSON value and turns them into typed results. The getters all go
 * through field(), which treats an absent key, an explicit null and a non-object parent alike, so
 * callers have one "not there" case.
 */
#include "ai/tokenizer/definition.h"

#include <fmt/format.h>

namespace kavo::ai::tokenizer {

const json* field(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool get_bool(const json& obj, const char* name, bool fallback) {
  const json* f = field(obj, name);
  return f && f->is_boolean() ? f->get<bool>() : fallback;
}

std::optional<std::string> get_string(const json& obj, const char* name) {
  const json* f = field(obj, name);
  if (!f || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

// A wrong type is an error here, whereas get_bool falls back to its default: -1 and 3.0 are both
// refused.
Result<uint64_t> get_uint(const json& obj, const char* name, uint64_t fallback) {
  const json* f = field(obj, name);
  if (!f) return fallback;
  if (!f->is_number_unsigned()) return Err(fmt::format("{} must be a non-negative integer", name));
  return f->get<uint64_t>();
}

Result<Pattern> read_pattern(const json& obj) {
  const json* p = field(obj, "pattern");
  if (!p || !p->is_object()) return Err("pattern missing");
  if (auto s = get_string(*p, "String")) return Pattern::literal(std::move(*s));
  if (auto r = get_string(*p, "Regex")) return Pattern::regex(*r);
  return Err("pattern must be String or Regex");
}

}  // namespace kavo::ai::tokenizer
