/*
 * Builds pre-tokenizers, which cut text into words ahead of the BPE model, from their JSON
 * description. Several types share one class: Split, Whitespace, WhitespaceSplit and Digits all
 * become a SplitPreTokenizer that differs in pattern, behavior and inversion. Sequence recurses
 * and keeps the order of its items. Patterns are compiled during reading, so a bad one fails here
 * and not at the first text.
 */
#include "ai/tokenizer/pre_tokenizers.h"

#include <fmt/format.h>

namespace kavo::ai::tokenizer {

// There is no default: a missing behavior is reported as unknown.
Result<SplitBehavior> read_behavior(const json& j) {
  std::string b = get_string(j, "behavior").value_or("");
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return Err(fmt::format("unknown split behavior {:?}", b));
}

Result<PreTokenizerPtr> read_pre_tokenizer(const json& j, int depth) {
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequencePreTokenizer>();
    const json* items = field(j, "pretokenizers");
    if (!items || !items->is_array()) return Err("Sequence pre-tokenizer without pretokenizers");
    for (const json& item : *items) {
      KAVO_TRY_ASSIGN(auto p, read_pre_tokenizer(item, depth + 1));
      seq->items.push_back(std::move(p));
    }
    return PreTokenizerPtr(std::move(seq));
  }
  if (type == "Split") {
    auto s = std::make_unique<SplitPreTokenizer>();
    auto p = read_pattern(j);
    if (!p) return Err("Split pre-tokenizer: " + p.error());
    s->pattern = std::move(*p);
    auto b = read_behavior(j);
    if (!b) return Err("Split pre-tokenizer: " + b.error());
    s->behavior = *b;
    s->invert = get_bool(j, "invert", false);
    return PreTokenizerPtr(std::move(s));
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspacePreTokenizer>();
    if (auto r = get_string(j, "replacement")) m->replacement = *r;
    // The length implied by the first byte must equal the whole size, so "▁" passes with 3 bytes
    // and "__" fails. The conditional avoids indexing an empty string.
    if (tokenizer::utf8_len(m->replacement.empty() ? 0 : static_cast<unsigned char>(m->replacement[0])) != m->replacement.size())
      return Err("Metaspace replacement must be one character");
    // prepend_scheme wins when present; add_prefix_space is consulted only without it, and can
    // express just Always or Never.
    auto scheme = get_string(j, "prepend_scheme");
    if (scheme) {
      if (*scheme == "always") {
        m->prepend = MetaspacePreTokenizer::Prepend::Always;
      } else if (*scheme == "first") {
        m->prepend = MetaspacePreTokenizer::Prepend::First;
      } else if (*scheme == "never") {
        m->prepend = MetaspacePreTokenizer::Prepend::Never;
      } else {
        return Err(fmt::format("unknown prepend_scheme {:?}", *scheme));
      }
    } else {
      m->prepend = get_bool(j, "add_prefix_space", true) ? MetaspacePreTokenizer::Prepend::Always
                                                         : MetaspacePreTokenizer::Prepend::Never;
    }
    m->split = get_bool(j, "split", true);
    // Has to follow the replacement check, since the pattern is made from the final text.
    KAVO_TRY_ASSIGN(m->replacement_pattern, Pattern::literal(m->replacement));
    return PreTokenizerPtr(std::move(m));
  }
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevelPreTokenizer>();
    b->add_prefix_space = get_bool(j, "add_prefix_space", true);
    b->use_regex = get_bool(j, "use_regex", true);
    // A word takes one leading space with it, and the lookahead makes a run of spaces give up its
    // last one: "a  b" splits into "a", " " and " b". It is compiled even when use_regex is false.
    KAVO_TRY_ASSIGN(b->regex,
                    Pattern::regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"));
    return PreTokenizerPtr(std::move(b));
  }
  if (type == "Whitespace" || type == "WhitespaceSplit") {
    auto s = std::make_unique<SplitPreTokenizer>();
    KAVO_TRY_ASSIGN(s->pattern,
                    type == "Whitespace" ? Pattern::regex(R"(\w+|[^\w\s]+)") : Pattern::regex(R"(\s+)"));
    // The Whitespace pattern matches the words, so it is inverted to drop the gaps; the
    // WhitespaceSplit pattern matches the gaps themselves. "hi, you" gives "hi" "," "you" with the
    // first and "hi," "you" with the second.
    s->behavior = SplitBehavior::Removed;
    s->invert = type == "Whitespace";
    return PreTokenizerPtr(std::move(s));
  }
  if (type == "Digits") {
    auto s = std::make_unique<SplitPreTokenizer>();
    KAVO_TRY_ASSIGN(s->pattern, Pattern::regex(R"(\p{N})"));
    // The pattern matches one digit at a time, and Contiguous joins neighbouring matches: "a12"
    // gives "a" "12", or "a" "1" "2" when isolated.
    s->behavior = get_bool(j, "individual_digits", false) ? SplitBehavior::Isolated : SplitBehavior::Contiguous;
    return PreTokenizerPtr(std::move(s));
  }
  return Err(fmt::format("unsupported pre_tokenizer type {:?}", type));
}

}  // namespace kavo::ai::tokenizer
