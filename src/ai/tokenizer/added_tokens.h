// Added tokens: their definition, leftmost-longest matching and the word
// and white-space tests of their options.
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

#include "ai/tokenizer/text.h"
#include "base/result.h"

namespace kavo::ai::tokenizer {

using nlohmann::json;

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool special = false;
  bool normalized = true;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// Leftmost-longest matching of a set of strings.
class Trie {
 public:
  void add(std::string_view s, uint32_t value) {
    if (s.empty()) return;
    uint32_t node = 0;
    for (unsigned char c : s) {
      uint64_t k = (uint64_t{node} << 8) | c;
      auto it = edges_.find(k);
      if (it == edges_.end()) {
        terminal_.push_back(-1);
        it = edges_.emplace(k, static_cast<uint32_t>(terminal_.size() - 1)).first;
      }
      node = it->second;
    }
    if (terminal_[node] < 0) terminal_[node] = static_cast<int32_t>(value);  // the first pattern wins
    first_[static_cast<unsigned char>(s[0])] = true;
    empty_ = false;
  }
  struct Match {
    size_t start, end;
    uint32_t value;
  };
  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> out;
    if (empty_) return out;
    size_t i = 0;
    while (i < text.size()) {
      if (!first_[static_cast<unsigned char>(text[i])]) {
        ++i;
        continue;
      }
      uint32_t node = 0;
      size_t best_end = 0;
      int32_t best = -1;
      for (size_t j = i; j < text.size(); ++j) {
        auto it = edges_.find((uint64_t{node} << 8) | static_cast<unsigned char>(text[j]));
        if (it == edges_.end()) break;
        node = it->second;
        if (terminal_[node] >= 0) {
          best = terminal_[node];
          best_end = j + 1;
        }
      }
      if (best >= 0) {
        out.push_back({i, best_end, static_cast<uint32_t>(best)});
        i = best_end;
      } else {
        ++i;
      }
    }
    return out;
  }

 private:
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<int32_t> terminal_{-1};  // node 0 is the root
  bool first_[256] = {};
  bool empty_ = true;
};

bool ends_with_word(std::string_view s);

bool starts_with_word(std::string_view s);

// Start of the run of white space that ends s.
size_t trailing_space_start(std::string_view s);

size_t leading_space_len(std::string_view s);

}  // namespace kavo::ai::tokenizer
