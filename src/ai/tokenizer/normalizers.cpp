/*
 * Builds a tree of normalizer objects from its JSON description, choosing the class by the "type"
 * string. A Sequence recurses into its items and keeps their order, which is the order they are
 * applied in. The first item that fails ends the whole read with its error.
 */
#include "ai/tokenizer/normalizers.h"

#include <fmt/format.h>

namespace kavo::ai::tokenizer {

Result<NormalizerPtr> read_normalizer(const json& j, int depth) {
  // The root is depth 0, so 32 is the deepest level accepted and 33 is refused.
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceNormalizer>();
    const json* items = field(j, "normalizers");
    if (!items || !items->is_array()) return Err("Sequence normalizer without normalizers");
    for (const json& item : *items) {
      KAVO_TRY_ASSIGN(auto n, read_normalizer(item, depth + 1));
      seq->items.push_back(std::move(n));
    }
    return NormalizerPtr(std::move(seq));
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    auto p = read_pattern(j);
    if (!p) return Err("Replace normalizer: " + p.error());
    n->pattern = std::move(*p);
    // Without content the matches are replaced by nothing, that is, deleted.
    n->content = get_string(j, "content").value_or("");
    return NormalizerPtr(std::move(n));
  }
  if (type == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    n->prefix = get_string(j, "prepend").value_or("");
    return NormalizerPtr(std::move(n));
  }
  if (type == "Lowercase") return NormalizerPtr(std::make_unique<LowercaseNormalizer>());
  if (type == "NFC") return NormalizerPtr(std::make_unique<UnicodeNormalizer>(NormalForm::NFC));
  if (type == "NFD") return NormalizerPtr(std::make_unique<UnicodeNormalizer>(NormalForm::NFD));
  if (type == "NFKC") return NormalizerPtr(std::make_unique<UnicodeNormalizer>(NormalForm::NFKC));
  if (type == "NFKD") return NormalizerPtr(std::make_unique<UnicodeNormalizer>(NormalForm::NFKD));
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    // Both sides are stripped unless the definition turns one off.
    n->left = get_bool(j, "strip_left", true);
    n->right = get_bool(j, "strip_right", true);
    return NormalizerPtr(std::move(n));
  }
  // A missing type arrives here as an empty string.
  return Err(fmt::format("unsupported normalizer type {:?}", type));
}

}  // namespace kavo::ai::tokenizer
