// Normalizers of the tokenizer.json format, and their reader.
// Internal to the tokenizer; immutable once read, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/tokenizer/definition.h"
#include "base/result.h"

namespace kavo::ai::tokenizer {

using nlohmann::json;

// apply() sets start_lost when the text's first character was deleted, so that
// what now starts the text no longer starts the input (Metaspace "first").
struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void apply(std::string& s, bool& start_lost) const = 0;
};

using NormalizerPtr = std::unique_ptr<Normalizer>;

struct SequenceNormalizer : Normalizer {
  std::vector<NormalizerPtr> items;
  void apply(std::string& s, bool& start_lost) const override {
    for (const auto& n : items) n->apply(s, start_lost);
  }
};

struct ReplaceNormalizer : Normalizer {
  Pattern pattern;
  std::string content;
  void apply(std::string& s, bool& start_lost) const override {
    if (replace_all(s, pattern, content)) start_lost = true;
  }
};

struct PrependNormalizer : Normalizer {
  std::string prefix;
  void apply(std::string& s, bool&) const override {
    if (!s.empty()) s.insert(0, prefix);
  }
};

struct LowercaseNormalizer : Normalizer {
  void apply(std::string& s, bool&) const override { lowercase(s); }
};

struct UnicodeNormalizer : Normalizer {
  NormalForm form;
  explicit UnicodeNormalizer(NormalForm f) : form(f) {}
  void apply(std::string& s, bool&) const override { normalize_unicode(s, form); }
};

struct StripNormalizer : Normalizer {
  bool left = true, right = true;
  void apply(std::string& s, bool& start_lost) const override {
    size_t b = 0, e = s.size(), len;
    if (left)
      while (b < e && is_whitespace(decode_at(s, b, &len))) b += len;
    if (right) {
      while (e > b) {
        size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (!is_whitespace(decode_at(s, p, &len))) break;
        e = p;
      }
    }
    if (b > 0) start_lost = true;
    s = s.substr(b, e - b);
  }
};

Result<NormalizerPtr> read_normalizer(const json& j, int depth = 0);

}  // namespace kavo::ai::tokenizer
