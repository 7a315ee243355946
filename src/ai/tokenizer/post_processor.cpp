/*
 * Turns a post-processor description into a flat list of templates, each a row of pieces that
 * stand either for the input sequence or for special tokens with their ids. Special tokens are
 * resolved while reading, so a finished template no longer needs the JSON. Alongside this, keep()
 * shortens an encoding from the side that a Direction names.
 */
#include "ai/tokenizer/post_processor.h"

#include <fmt/format.h>

namespace kavo::ai::tokenizer {

Result<Template> read_template(const json& j, const json& special_tokens) {
  if (!j.is_array()) return Err("template must be a list");
  Template out;
  for (const json& piece : j) {
    TemplatePiece tp;
    if (const json* seq = field(piece, "Sequence")) {
      tp.is_sequence = true;
      KAVO_TRY_ASSIGN(const auto t, get_uint(*seq, "type_id", 0));
      tp.type_id = static_cast<uint32_t>(t);
    } else if (const json* sp = field(piece, "SpecialToken")) {
      auto id = get_string(*sp, "id");
      auto t = get_uint(*sp, "type_id", 0);
      if (!id || !t) return Err("invalid SpecialToken in template");
      tp.type_id = static_cast<uint32_t>(*t);
      // The template names a special token only by its key; the ids and texts come from the
      // special_tokens table, where one key may expand to several tokens.
      const json* def = field(special_tokens, id->c_str());
      if (!def) return Err(fmt::format("template special token {:?} is not defined", *id));
      const json* ids = field(*def, "ids");
      const json* tokens = field(*def, "tokens");
      if (!ids || !ids->is_array() || !tokens || !tokens->is_array() || ids->size() != tokens->size())
        return Err(fmt::format("invalid definition of special token {:?}", *id));
      for (const json& v : *ids) {
        if (!v.is_number_unsigned()) return Err(fmt::format("invalid id of special token {:?}", *id));
        tp.ids.push_back(v.get<uint32_t>());
      }
      // A non-string entry becomes an empty text instead of being skipped, so tokens[i] still
      // belongs to ids[i].
      for (const json& v : *tokens) tp.tokens.push_back(v.is_string() ? v.get<std::string>() : std::string());
    } else {
      return Err("template pieces must be Sequence or SpecialToken");
    }
    out.push_back(std::move(tp));
  }
  return out;
}

Result<std::vector<Template>> read_post_processor(const json& j, int depth) {
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  std::vector<Template> out;
  if (type == "TemplateProcessing") {
    const json* single = field(j, "single");
    if (!single) return Err("TemplateProcessing without single");
    // Stands in for an absent special_tokens: a template of Sequence pieces alone still reads,
    // while any SpecialToken piece fails as not defined.
    static const json kNoTokens = json::object();
    const json* specials = field(j, "special_tokens");
    auto t = read_template(*single, specials ? *specials : kNoTokens);
    if (!t) return Err("TemplateProcessing: " + t.error());
    out.push_back(std::move(*t));
    return out;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    const json* cls = field(j, "cls");
    const json* sep = field(j, "sep");
    // Expects a [text, id] pair such as ["[CLS]", 101]; any other shape yields nullopt, which is
    // reported below.
    auto special = [](const json* pair) -> std::optional<TemplatePiece> {
      if (!pair || !pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_number_unsigned())
        return std::nullopt;
      TemplatePiece p;
      p.tokens.push_back((*pair)[0].get<std::string>());
      p.ids.push_back((*pair)[1].get<uint32_t>());
      return p;
    };
    auto c = special(cls), s = special(sep);
    if (!c || !s) return Err(type + ": invalid cls or sep");
    TemplatePiece seq;
    seq.is_sequence = true;
    // These types amount to the fixed template cls, sequence, sep, with type id 0 throughout.
    out.push_back(Template{*c, seq, *s});
    return out;
  }
  if (type == "ByteLevel") return out;  // only moves offsets
  if (type == "Sequence") {
    const json* items = field(j, "processors");
    if (!items || !items->is_array()) return Err("Sequence post-processor without processors");
    for (const json& item : *items) {
      KAVO_TRY_ASSIGN(auto p, read_post_processor(item, depth + 1));
      // Nested lists are flattened in order, so a Sequence of ByteLevel and TemplateProcessing
      // yields one template.
      for (auto& t : p) out.push_back(std::move(t));
    }
    return out;
  }
  return Err(fmt::format("unsupported post_processor type {:?}", type));
}

Result<Direction> read_direction(const json& j) {
  std::string d = get_string(j, "direction").value_or("Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  return Err(fmt::format("unknown direction {:?}", d));
}

// Direction is the side that gets cut. With ids 1 2 3 4 5 and n = 3, Right leaves 1 2 3 and Left
// leaves 3 4 5. The five vectors must have equal length: only ids is measured, and the Left branch
// counts back n from each end.
void keep(Encoding& e, size_t n, Direction d) {
  if (e.ids.size() <= n) return;
  auto cut = [&](auto& v) {
    if (d == Direction::Right) {
      v.resize(n);
    } else {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    }
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.tokens);
  cut(e.attention_mask);
  cut(e.special_tokens_mask);
}

}  // namespace kavo::ai::tokenizer
