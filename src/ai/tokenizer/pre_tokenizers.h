// Pre-tokenizers of the tokenizer.json format (pieces of text before the
// model), and their reader.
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

struct Piece {
  std::string text;
  bool at_start = false;  // begins at the start of the input text
  bool is_token = false;  // an added token, final
  uint32_t id = 0;
};

// Replaces each piece that is not yet a token by the non-empty ranges that
// split() gives for it.
template <class F>
void split_pieces(std::vector<Piece>& pieces, F&& split) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.is_token) {
      out.push_back(std::move(p));
      continue;
    }
    for (auto [b, e] : split(p)) {
      if (b == e) continue;
      out.push_back(Piece{p.text.substr(b, e - b), p.at_start && b == 0, false, 0});
    }
  }
  pieces = std::move(out);
}

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};

using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

struct SequencePreTokenizer : PreTokenizer {
  std::vector<PreTokenizerPtr> items;
  void apply(std::vector<Piece>& pieces) const override {
    for (const auto& p : items) p->apply(pieces);
  }
};

struct SplitPreTokenizer : PreTokenizer {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Removed;
  bool invert = false;
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, [&](const Piece& p) { return split_ranges(p.text, pattern, behavior, invert); });
  }
};

struct MetaspacePreTokenizer : PreTokenizer {
  enum class Prepend { Always, First, Never };
  std::string replacement = "\u2581";
  Pattern replacement_pattern;
  Prepend prepend = Prepend::Always;
  bool split = true;
  void apply(std::vector<Piece>& pieces) const override {
    for (Piece& p : pieces) {
      if (p.is_token) continue;
      std::string out;
      out.reserve(p.text.size() + replacement.size());
      for (char c : p.text) {
        if (c == ' ') {
          out += replacement;
        } else {
          out += c;
        }
      }
      bool starts = out.compare(0, replacement.size(), replacement) == 0;
      if (!starts && (prepend == Prepend::Always || (prepend == Prepend::First && p.at_start)))
        out.insert(0, replacement);
      p.text = std::move(out);
    }
    if (split) {
      split_pieces(pieces, [&](const Piece& p) {
        return split_ranges(p.text, replacement_pattern, SplitBehavior::MergedWithNext, false);
      });
    }
  }
};

// GPT-2 style: bytes mapped to printable characters.
struct ByteLevelPreTokenizer : PreTokenizer {
  bool add_prefix_space = true;
  bool use_regex = true;
  Pattern regex;
  std::string byte_chars[256];

  ByteLevelPreTokenizer() {
    std::vector<int> printable;
    for (int b = '!'; b <= '~'; ++b) printable.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) printable.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) printable.push_back(b);
    bool is_printable[256] = {};
    for (int b : printable) is_printable[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      char32_t c = is_printable[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      append_utf8(byte_chars[b], c);
    }
  }
  void apply(std::vector<Piece>& pieces) const override {
    // A new string rather than insert(0, " "): GCC 12 at -O3 reports a
    // false -Wrestrict overlap inside the in-place insert.
    for (Piece& p : pieces)
      if (!p.is_token && add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text = std::string(" ").append(p.text);
    if (use_regex) {
      split_pieces(pieces, [&](const Piece& p) { return split_ranges(p.text, regex, SplitBehavior::Isolated, false); });
    }
    for (Piece& p : pieces) {
      if (p.is_token) continue;
      std::string out;
      out.reserve(p.text.size() * 2);
      for (char c : p.text) out += byte_chars[static_cast<unsigned char>(c)];
      p.text = std::move(out);
    }
  }
};

Result<SplitBehavior> read_behavior(const json& j);

Result<PreTokenizerPtr> read_pre_tokenizer(const json& j, int depth = 0);

}  // namespace kavo::ai::tokenizer
