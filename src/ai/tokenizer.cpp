/*
 * Defines Tokenizer so that both readers and encode return an error result, the two lookups return
 * nothing and the vocabulary size is zero.
 */
#include "ai/tokenizer.h"

namespace kavo::ai {

struct Tokenizer::Impl {};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and destructor are defined after Impl is complete, because unique_ptr must see the whole
// type to delete it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  return Err("tokenizer reader not available yet");
}
Result<Tokenizer> Tokenizer::from_json_text(std::string_view json_text) {
  return Err("tokenizer reader not available yet");
}
Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return Err("tokenizer reader not available yet");
}
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const { return std::nullopt; }
std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const { return std::nullopt; }
size_t Tokenizer::vocab_size() const { return 0; }

}  // namespace kavo::ai
