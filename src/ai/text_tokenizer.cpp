#include "ai/text_tokenizer.h"

#include <optional>
#include <unordered_map>

#include "ai/tokenizer.h"
#include "json.h"

namespace kavo::ai {
namespace {

// Character-level reading of a tokenizer.json: every character but spaces
// looked up in model.vocab, unknown ones as model.unk_token, after the
// leading special token of a TemplateProcessing post-processor.
class CharTokenizer final : public TextTokenizer {
 public:
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::optional<std::uint32_t> unk;
  std::vector<std::uint32_t> prefix;

  Result<std::vector<std::uint32_t>> encode(const std::string& text) const override {
    std::vector<std::uint32_t> ids = prefix;
    for (size_t i = 0; i < text.size();) {
      size_t len = 1;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
      std::string w = text.substr(i, len);
      i += len;
      if (w == " ") continue;
      auto it = vocab.find(w);
      if (it != vocab.end()) {
        ids.push_back(it->second);
      } else if (unk) {
        ids.push_back(*unk);
      } else {
        return Err("unknown token " + w);
      }
    }
    return ids;
  }
};

class FormatTokenizer final : public TextTokenizer {
 public:
  explicit FormatTokenizer(Tokenizer t) : t_(std::move(t)) {}
  Result<std::vector<std::uint32_t>> encode(const std::string& text) const override {
    auto e = t_.encode(text, true);
    if (!e) return Err(e.error());
    return std::move(e->ids);
  }

 private:
  Tokenizer t_;
};

}  // namespace

Result<std::unique_ptr<TextTokenizer>> TextTokenizer::from_json(const std::string& json_text) {
  auto real = Tokenizer::from_json_text(json_text);
  if (real) return std::unique_ptr<TextTokenizer>(std::make_unique<FormatTokenizer>(std::move(*real)));
  if (real.error() != "tokenizer reader not available yet") return Err(real.error());
  Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("invalid tokenizer definition");
  auto t = std::make_unique<CharTokenizer>();
  const Json& model = j.value("model", Json::object());
  if (model.contains("vocab") && model["vocab"].is_object()) {
    for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it)
      t->vocab[it.key()] = it.value().get<std::uint32_t>();
  }
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    auto it = t->vocab.find(model["unk_token"].get<std::string>());
    if (it != t->vocab.end()) t->unk = it->second;
  }
  const Json& post = j.value("post_processor", Json());
  if (post.is_object() && post.value("type", "") == "TemplateProcessing") {
    for (const auto& piece : post.value("single", Json::array())) {
      if (!piece.contains("SpecialToken")) break;
      const std::string id = piece["SpecialToken"].value("id", "");
      const Json& st = post.value("special_tokens", Json::object());
      if (st.contains(id))
        for (const auto& v : st[id].value("ids", Json::array())) t->prefix.push_back(v.get<std::uint32_t>());
    }
  }
  return std::unique_ptr<TextTokenizer>(std::move(t));
}

}  // namespace kavo::ai
