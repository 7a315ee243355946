// A reader of the tokenizer.json format (normalizer, pre-tokenizer, BPE model,
// added tokens, template post-processor, truncation and padding), enough to
// encode text for the text encoder exactly as the format's reference
// implementation does.
//
// A Tokenizer is immutable after loading; encode() is const and may be
// called from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kavo::ai::tokenizer {

// One encoded text. All vectors have the same length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<uint32_t> attention_mask;       // 0 on padding
  std::vector<uint32_t> special_tokens_mask;  // 1 on template tokens and padding
};

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json file. Errors carry the file-system or
  // parse error text.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  // Parses the JSON text of a tokenizer definition.
  static Result<Tokenizer> from_json_text(std::string_view json_text);

  // Encodes one text. With add_special_tokens the definition's template
  // (e.g. a leading <bos>) is applied; truncation and padding are the
  // definition's own in both cases.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Model vocabulary plus added tokens outside it.
  size_t vocab_size() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::ai::tokenizer
