// The engine's view of the tokenizer: built from a tokenizer.json text,
// encodes one text with the definition's special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavo::ai {

class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
  static Result<std::unique_ptr<TextTokenizer>> from_json(const std::string& json_text);
  virtual Result<std::vector<std::uint32_t>> encode(const std::string& text) const = 0;
};

}  // namespace kavo::ai
