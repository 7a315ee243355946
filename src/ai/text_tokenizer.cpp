/*
 * Adapts Tokenizer to the TextTokenizer interface, so callers hold only the abstract type and
 * receive plain ids.
 */
#include "ai/text_tokenizer.h"

#include "ai/tokenizer.h"

namespace kavo::ai {
namespace {

class FormatTokenizer final : public TextTokenizer {
 public:
  explicit FormatTokenizer(Tokenizer t) : t_(std::move(t)) {}
  Result<std::vector<std::uint32_t>> encode(const std::string& text) const override {
    auto e = t_.encode(text, true);
    if (!e) return Err(e.error());
    // Moves the ids out of the local encoding, avoiding a copy; its other contents are dropped
    // with it.
    return std::move(e->ids);
  }

 private:
  Tokenizer t_;
};

}  // namespace

Result<std::unique_ptr<TextTokenizer>> TextTokenizer::from_json(const std::string& json_text) {
  auto t = Tokenizer::from_json_text(json_text);
  if (!t) return Err(t.error());
  return std::unique_ptr<TextTokenizer>(std::make_unique<FormatTokenizer>(std::move(*t)));
}

}  // namespace kavo::ai
