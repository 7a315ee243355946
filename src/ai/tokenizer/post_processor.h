// Post-processing: the template processor, truncation and padding.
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
#include "ai/tokenizer/tokenizer.h"
#include "base/result.h"

namespace kavo::ai::tokenizer {

using nlohmann::json;

struct TemplatePiece {
  bool is_sequence = false;
  uint32_t type_id = 0;
  std::vector<uint32_t> ids;  // special token
  std::vector<std::string> tokens;
};

using Template = std::vector<TemplatePiece>;

Result<Template> read_template(const json& j, const json& special_tokens);

// Single-sequence templates, applied in order (a Sequence processor may hold several).
Result<std::vector<Template>> read_post_processor(const json& j, int depth = 0);

enum class Direction { Left, Right };

Result<Direction> read_direction(const json& j);

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  size_t max_length = 512;
  Strategy strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<size_t> fixed;  // none: the longest of the batch, i.e. this encoding
  Direction direction = Direction::Right;
  size_t multiple_of = 0;
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

void keep(Encoding& e, size_t n, Direction d);

}  // namespace kavo::ai::tokenizer
