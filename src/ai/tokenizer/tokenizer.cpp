// Loading and encoding. The pipeline follows the format's reference
// implementation step by step: added tokens are cut out of the raw text
// first, the remaining pieces are normalised and searched again for the
// added tokens that match normalised text, then pre-tokenised, then each
// piece goes through the model; the template, truncation and padding come
// last.
#include "ai/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "ai/tokenizer/bpe.h"
#include "ai/tokenizer/text.h"
#include "base/utf8.h"

namespace kavo::ai {

using nlohmann::json;
using namespace tok;

namespace {

// ---- reading the definition ----

// SAX handler: model.vocab and model.merges (most of a 30 MB file) go straight
// into their final form; everything else becomes a small DOM.
class DefinitionReader : public nlohmann::json_sax<json> {
 public:
  json root;
  Vocab vocab;
  MergeList merges;
  bool have_vocab = false;
  bool have_merges = false;
  std::string error;

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override {
    if (mode_ == Mode::Vocab) {
      if (v < 0) return fail("negative id in model.vocab");
      return vocab_entry(static_cast<uint64_t>(v));
    }
    return value(json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == Mode::Vocab) return vocab_entry(v);
    return value(json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
  bool string(string_t& v) override {
    if (mode_ == Mode::Merges) {
      if (merge_depth_ == 1) {
        auto sp = v.find(' ');
        if (sp == std::string::npos) return fail(fmt::format("invalid merge {:?}", v));
        merges.add(std::string_view(v).substr(0, sp), std::string_view(v).substr(sp + 1));
        return true;
      }
      merge_parts_.push_back(std::move(v));
      return true;
    }
    return value(json(std::move(v)));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (pending_ == Pending::Vocab) {
      pending_ = Pending::None;
      mode_ = Mode::Vocab;
      return true;
    }
    if (mode_ != Mode::Dom) return fail("unexpected object in model.vocab or model.merges");
    pending_ = Pending::None;
    bool is_model = stack_.size() == 1 && stack_.back() == &root && key_ == "model";
    json* p = put(json::object());
    if (is_model) model_ = p;
    stack_.push_back(p);
    return true;
  }
  bool key(string_t& k) override {
    if (mode_ == Mode::Vocab) {
      vocab_key_ = std::move(k);
      return true;
    }
    if (mode_ != Mode::Dom) return fail("unexpected key in model.merges");
    pending_ = Pending::None;
    if (model_ && !stack_.empty() && stack_.back() == model_) {
      if (k == "vocab") pending_ = Pending::Vocab;
      if (k == "merges") pending_ = Pending::Merges;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      have_vocab = true;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (pending_ == Pending::Merges) {
      pending_ = Pending::None;
      mode_ = Mode::Merges;
      merge_depth_ = 1;
      return true;
    }
    if (mode_ == Mode::Merges) {
      if (merge_depth_ != 1) return fail("invalid entry in model.merges");
      merge_depth_ = 2;
      merge_parts_.clear();
      return true;
    }
    if (mode_ != Mode::Dom) return fail("unexpected array in model.vocab");
    pending_ = Pending::None;
    json* p = put(json::array());
    stack_.push_back(p);
    return true;
  }
  bool end_array() override {
    if (mode_ == Mode::Merges) {
      if (merge_depth_ == 2) {
        if (merge_parts_.size() != 2) return fail("a merge must have two parts");
        merges.add(merge_parts_[0], merge_parts_[1]);
        merge_depth_ = 1;
      } else {
        mode_ = Mode::Dom;
        have_merges = true;
      }
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class Mode { Dom, Vocab, Merges };
  enum class Pending { None, Vocab, Merges };

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool vocab_entry(uint64_t id) {
    if (id > UINT32_MAX) return fail("id out of range in model.vocab");
    vocab.insert_or_assign(vocab_key_, static_cast<uint32_t>(id));
    return true;
  }
  bool value(json v) {
    if (mode_ != Mode::Dom) return fail(mode_ == Mode::Vocab ? "model.vocab ids must be integers" : "model.merges entries must be strings");
    pending_ = Pending::None;
    put(std::move(v));
    return true;
  }
  json* put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  std::vector<json*> stack_;
  std::string key_;
  json* model_ = nullptr;
  Mode mode_ = Mode::Dom;
  Pending pending_ = Pending::None;
  std::string vocab_key_;
  int merge_depth_ = 0;
  std::vector<std::string> merge_parts_;
};

// Sequences of sequences deeper than this are refused rather than recursed into.
constexpr int kMaxNesting = 32;

// Field access with the defaults of the format.
const json* field(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
bool get_bool(const json& obj, const char* name, bool fallback) {
  const json* f = field(obj, name);
  return f && f->is_boolean() ? f->get<bool>() : fallback;
}
std::optional<std::string> get_string(const json& obj, const char* name) {
  const json* f = field(obj, name);
  if (!f || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}
Result<uint64_t> get_uint(const json& obj, const char* name, uint64_t fallback) {
  const json* f = field(obj, name);
  if (!f) return fallback;
  if (!f->is_number_unsigned()) return Err(fmt::format("{} must be a non-negative integer", name));
  return f->get<uint64_t>();
}
std::string type_of(const json& obj) { return get_string(obj, "type").value_or(""); }

Result<Pattern> read_pattern(const json& obj) {
  const json* p = field(obj, "pattern");
  if (!p || !p->is_object()) return Err("pattern missing");
  if (auto s = get_string(*p, "String")) return Pattern::literal(std::move(*s));
  if (auto r = get_string(*p, "Regex")) return Pattern::regex(*r);
  return Err("pattern must be String or Regex");
}

// ---- normalizers ----

// apply() sets start_lost when the text's first character was deleted, so that
// what now starts the text no longer starts the input (Metaspace "first").
struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void apply(std::string& s, bool& start_lost) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

struct SequenceNormalizer : Normalizer {
  std::vector<NormalizerPtr> items;
  void apply(std::string& s, bool& start_lost) const override {
    for (const auto& n : items) n->apply(s, start_lost);
  }
};
struct ReplaceNormalizer : Normalizer {
  Pattern pattern;
  std::string content;
  void apply(std::string& s, bool& start_lost) const override {
    if (replace_all(s, pattern, content)) start_lost = true;
  }
};
struct PrependNormalizer : Normalizer {
  std::string prefix;
  void apply(std::string& s, bool&) const override {
    if (!s.empty()) s.insert(0, prefix);
  }
};
struct LowercaseNormalizer : Normalizer {
  void apply(std::string& s, bool&) const override { lowercase(s); }
};
struct UnicodeNormalizer : Normalizer {
  NormalForm form;
  explicit UnicodeNormalizer(NormalForm f) : form(f) {}
  void apply(std::string& s, bool&) const override { normalize_unicode(s, form); }
};
struct StripNormalizer : Normalizer {
  bool left = true, right = true;
  void apply(std::string& s, bool& start_lost) const override {
    size_t b = 0, e = s.size(), len;
    if (left)
      while (b < e && is_whitespace(decode_at(s, b, &len))) b += len;
    if (right) {
      while (e > b) {
        size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (!is_whitespace(decode_at(s, p, &len))) break;
        e = p;
      }
    }
    if (b > 0) start_lost = true;
    s = s.substr(b, e - b);
  }
};

Result<NormalizerPtr> read_normalizer(const json& j, int depth = 0) {
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceNormalizer>();
    const json* items = field(j, "normalizers");
    if (!items || !items->is_array()) return Err("Sequence normalizer without normalizers");
    for (const json& item : *items) {
      auto n = read_normalizer(item, depth + 1);
      if (!n) return Err(std::move(n.error()));
      seq->items.push_back(std::move(*n));
    }
    return NormalizerPtr(std::move(seq));
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    auto p = read_pattern(j);
    if (!p) return Err("Replace normalizer: " + p.error());
    n->pattern = std::move(*p);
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
    n->left = get_bool(j, "strip_left", true);
    n->right = get_bool(j, "strip_right", true);
    return NormalizerPtr(std::move(n));
  }
  return Err(fmt::format("unsupported normalizer type {:?}", type));
}

// ---- pre-tokenizers ----

struct Piece {
  std::string text;
  bool at_start = false;  // begins at the start of the input text
  bool is_token = false;  // an added token, final
  uint32_t id = 0;
};

// Replaces each piece that is not yet a token by the non-empty ranges that
// split() gives for it.
template <class F>
void split_pieces(std::vector<Piece>& pieces, F&& split) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.is_token) {
      out.push_back(std::move(p));
      continue;
    }
    for (auto [b, e] : split(p)) {
      if (b == e) continue;
      out.push_back(Piece{p.text.substr(b, e - b), p.at_start && b == 0, false, 0});
    }
  }
  pieces = std::move(out);
}

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

struct SequencePreTokenizer : PreTokenizer {
  std::vector<PreTokenizerPtr> items;
  void apply(std::vector<Piece>& pieces) const override {
    for (const auto& p : items) p->apply(pieces);
  }
};

struct SplitPreTokenizer : PreTokenizer {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Removed;
  bool invert = false;
  void apply(std::vector<Piece>& pieces) const override {
    split_pieces(pieces, [&](const Piece& p) { return split_ranges(p.text, pattern, behavior, invert); });
  }
};

struct MetaspacePreTokenizer : PreTokenizer {
  enum class Prepend { Always, First, Never };
  std::string replacement = "\u2581";
  Pattern replacement_pattern;
  Prepend prepend = Prepend::Always;
  bool split = true;
  void apply(std::vector<Piece>& pieces) const override {
    for (Piece& p : pieces) {
      if (p.is_token) continue;
      std::string out;
      out.reserve(p.text.size() + replacement.size());
      for (char c : p.text) {
        if (c == ' ') {
          out += replacement;
        } else {
          out += c;
        }
      }
      bool starts = out.compare(0, replacement.size(), replacement) == 0;
      if (!starts && (prepend == Prepend::Always || (prepend == Prepend::First && p.at_start)))
        out.insert(0, replacement);
      p.text = std::move(out);
    }
    if (split) {
      split_pieces(pieces, [&](const Piece& p) {
        return split_ranges(p.text, replacement_pattern, SplitBehavior::MergedWithNext, false);
      });
    }
  }
};

// GPT-2 style: bytes mapped to printable characters.
struct ByteLevelPreTokenizer : PreTokenizer {
  bool add_prefix_space = true;
  bool use_regex = true;
  Pattern regex;
  std::string byte_chars[256];

  ByteLevelPreTokenizer() {
    std::vector<int> printable;
    for (int b = '!'; b <= '~'; ++b) printable.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) printable.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) printable.push_back(b);
    bool is_printable[256] = {};
    for (int b : printable) is_printable[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      char32_t c = is_printable[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      append_utf8(byte_chars[b], c);
    }
  }
  void apply(std::vector<Piece>& pieces) const override {
    for (Piece& p : pieces)
      if (!p.is_token && add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, " ");
    if (use_regex) {
      split_pieces(pieces, [&](const Piece& p) { return split_ranges(p.text, regex, SplitBehavior::Isolated, false); });
    }
    for (Piece& p : pieces) {
      if (p.is_token) continue;
      std::string out;
      out.reserve(p.text.size() * 2);
      for (char c : p.text) out += byte_chars[static_cast<unsigned char>(c)];
      p.text = std::move(out);
    }
  }
};

Result<SplitBehavior> read_behavior(const json& j) {
  std::string b = get_string(j, "behavior").value_or("");
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return Err(fmt::format("unknown split behavior {:?}", b));
}

Result<PreTokenizerPtr> read_pre_tokenizer(const json& j, int depth = 0) {
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  if (type == "Sequence") {
    auto seq = std::make_unique<SequencePreTokenizer>();
    const json* items = field(j, "pretokenizers");
    if (!items || !items->is_array()) return Err("Sequence pre-tokenizer without pretokenizers");
    for (const json& item : *items) {
      auto p = read_pre_tokenizer(item, depth + 1);
      if (!p) return Err(std::move(p.error()));
      seq->items.push_back(std::move(*p));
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
    if (tok::utf8_len(m->replacement.empty() ? 0 : static_cast<unsigned char>(m->replacement[0])) != m->replacement.size())
      return Err("Metaspace replacement must be one character");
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
    auto p = Pattern::literal(m->replacement);
    if (!p) return Err(std::move(p.error()));
    m->replacement_pattern = std::move(*p);
    return PreTokenizerPtr(std::move(m));
  }
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevelPreTokenizer>();
    b->add_prefix_space = get_bool(j, "add_prefix_space", true);
    b->use_regex = get_bool(j, "use_regex", true);
    auto re = Pattern::regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    if (!re) return Err(std::move(re.error()));
    b->regex = std::move(*re);
    return PreTokenizerPtr(std::move(b));
  }
  if (type == "Whitespace" || type == "WhitespaceSplit") {
    auto s = std::make_unique<SplitPreTokenizer>();
    auto re = type == "Whitespace" ? Pattern::regex(R"(\w+|[^\w\s]+)") : Pattern::regex(R"(\s+)");
    if (!re) return Err(std::move(re.error()));
    s->pattern = std::move(*re);
    s->behavior = SplitBehavior::Removed;
    s->invert = type == "Whitespace";
    return PreTokenizerPtr(std::move(s));
  }
  if (type == "Digits") {
    auto s = std::make_unique<SplitPreTokenizer>();
    auto re = Pattern::regex(R"(\p{N})");
    if (!re) return Err(std::move(re.error()));
    s->pattern = std::move(*re);
    s->behavior = get_bool(j, "individual_digits", false) ? SplitBehavior::Isolated : SplitBehavior::Contiguous;
    return PreTokenizerPtr(std::move(s));
  }
  return Err(fmt::format("unsupported pre_tokenizer type {:?}", type));
}

// ---- added tokens ----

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

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t p = s.size() - 1, len;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return is_word_char(decode_at(s, p, &len));
}
bool starts_with_word(std::string_view s) {
  size_t len;
  return !s.empty() && is_word_char(decode_at(s, 0, &len));
}
// Start of the run of white space that ends s.
size_t trailing_space_start(std::string_view s) {
  size_t e = s.size(), len;
  while (e > 0) {
    size_t p = e - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    if (!is_whitespace(decode_at(s, p, &len))) break;
    e = p;
  }
  return e;
}
size_t leading_space_len(std::string_view s) {
  size_t b = 0, len;
  while (b < s.size() && is_whitespace(decode_at(s, b, &len))) b += len;
  return b;
}

// ---- post-processing ----

struct TemplatePiece {
  bool is_sequence = false;
  uint32_t type_id = 0;
  std::vector<uint32_t> ids;  // special token
  std::vector<std::string> tokens;
};
using Template = std::vector<TemplatePiece>;

Result<Template> read_template(const json& j, const json& special_tokens) {
  if (!j.is_array()) return Err("template must be a list");
  Template out;
  for (const json& piece : j) {
    TemplatePiece tp;
    if (const json* seq = field(piece, "Sequence")) {
      tp.is_sequence = true;
      auto t = get_uint(*seq, "type_id", 0);
      if (!t) return Err(std::move(t.error()));
      tp.type_id = static_cast<uint32_t>(*t);
    } else if (const json* sp = field(piece, "SpecialToken")) {
      auto id = get_string(*sp, "id");
      auto t = get_uint(*sp, "type_id", 0);
      if (!id || !t) return Err("invalid SpecialToken in template");
      tp.type_id = static_cast<uint32_t>(*t);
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
      for (const json& v : *tokens) tp.tokens.push_back(v.is_string() ? v.get<std::string>() : std::string());
    } else {
      return Err("template pieces must be Sequence or SpecialToken");
    }
    out.push_back(std::move(tp));
  }
  return out;
}

// Single-sequence templates, applied in order (a Sequence processor may hold several).
Result<std::vector<Template>> read_post_processor(const json& j, int depth = 0) {
  if (depth > kMaxNesting) return Err("components nested too deeply");
  std::string type = type_of(j);
  std::vector<Template> out;
  if (type == "TemplateProcessing") {
    const json* single = field(j, "single");
    if (!single) return Err("TemplateProcessing without single");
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
    out.push_back(Template{*c, seq, *s});
    return out;
  }
  if (type == "ByteLevel") return out;  // only moves offsets
  if (type == "Sequence") {
    const json* items = field(j, "processors");
    if (!items || !items->is_array()) return Err("Sequence post-processor without processors");
    for (const json& item : *items) {
      auto p = read_post_processor(item, depth + 1);
      if (!p) return Err(std::move(p.error()));
      for (auto& t : *p) out.push_back(std::move(t));
    }
    return out;
  }
  return Err(fmt::format("unsupported post_processor type {:?}", type));
}

enum class Direction { Left, Right };

Result<Direction> read_direction(const json& j) {
  std::string d = get_string(j, "direction").value_or("Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  return Err(fmt::format("unknown direction {:?}", d));
}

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

}  // namespace

// ---- the tokenizer ----

struct Tokenizer::Impl {
  std::optional<Bpe> model;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  std::vector<Template> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::vector<AddedToken> added;  // in the order they were added
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> added_by_content;
  std::unordered_map<uint32_t, size_t> added_by_id;
  Trie raw_trie;         // added tokens matched on the raw text
  Trie normalized_trie;  // added tokens matched on normalised text

  Status add_tokens(std::vector<AddedToken> tokens);
  void split_added(const Piece& p, const Trie& trie, std::vector<Piece>& out) const;
  size_t added_by_template() const {
    size_t n = 0;
    for (const auto& t : post)
      for (const auto& piece : t) n += piece.ids.size();
    return n;
  }
};

Status Tokenizer::Impl::add_tokens(std::vector<AddedToken> tokens) {
  // Ids come from the vocabulary when the content is in it, else they follow
  // it; the ids written in the file are not used (the reference only warns).
  std::vector<size_t> specials, others;
  std::unordered_set<std::string_view> special_set;
  for (const AddedToken& t : tokens)
    if (t.special && !t.content.empty()) special_set.insert(t.content);
  int64_t max_added = -1;
  auto vocab_size = static_cast<int64_t>(model->size());
  for (AddedToken& t : tokens) {
    if (t.content.empty() || added_by_content.count(t.content)) continue;
    uint32_t id;
    if (auto v = model->token_to_id(t.content)) {
      id = *v;
    } else if (max_added < 0) {
      id = static_cast<uint32_t>(vocab_size);
    } else {
      id = static_cast<uint32_t>(max_added >= vocab_size || vocab_size == 0 ? max_added + 1 : vocab_size);
    }
    max_added = std::max(max_added, static_cast<int64_t>(id));
    t.id = id;
    added.push_back(t);
    added_by_content.emplace(t.content, added.size() - 1);
    added_by_id[id] = added.size() - 1;
  }
  // Matching order: special tokens first, then the others.
  std::vector<size_t> order;
  for (size_t i = 0; i < added.size(); ++i)
    if (special_set.count(added[i].content)) order.push_back(i);
  for (size_t i = 0; i < added.size(); ++i)
    if (!special_set.count(added[i].content)) order.push_back(i);
  for (size_t i : order) {
    const AddedToken& t = added[i];
    if (!t.normalized) {
      raw_trie.add(t.content, static_cast<uint32_t>(i));
    } else {
      std::string n = t.content;
      bool start_lost = false;
      if (normalizer) normalizer->apply(n, start_lost);
      normalized_trie.add(n, static_cast<uint32_t>(i));
    }
  }
  return {};
}

void Tokenizer::Impl::split_added(const Piece& p, const Trie& trie, std::vector<Piece>& out) const {
  const std::string& s = p.text;
  size_t start_offset = 0;
  auto emit = [&](size_t b, size_t e, const AddedToken* t) {
    if (b >= e) return;
    Piece piece{s.substr(b, e - b), p.at_start && b == 0, t != nullptr, t ? t->id : 0};
    out.push_back(std::move(piece));
  };
  for (const Trie::Match& m : trie.find_all(s)) {
    const AddedToken& t = added[m.value];
    size_t start = m.start, stop = m.end;
    if (t.single_word) {
      bool start_space = start == 0 || !ends_with_word(std::string_view(s).substr(0, start));
      bool stop_space = stop == s.size() || !starts_with_word(std::string_view(s).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) start = std::max(trailing_space_start(std::string_view(s).substr(0, start)), start_offset);
    if (t.rstrip) stop += leading_space_len(std::string_view(s).substr(stop));
    if (start_offset < start) emit(start_offset, start, nullptr);
    emit(start, stop, &t);
    start_offset = stop;
  }
  if (start_offset < s.size()) emit(start_offset, s.size(), nullptr);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string text;
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec) text.reserve(size);
  // Read in chunks: a directory opens as a stream but fails on the first read.
  char buf[1 << 16];
  errno = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad()) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno ? errno : EIO)));
  return from_json_text(text);
}

Result<Tokenizer> Tokenizer::from_json_text(std::string_view json_text) {
  DefinitionReader reader;
  // Sized for a file that is mostly vocabulary and merges, as real ones are;
  // capacity beyond what is used is never touched.
  reader.vocab.reserve(json_text.size() / 128, json_text.size() / 8);
  reader.merges.reserve(json_text.size() / 64, json_text.size() / 4);
  bool ok = json::sax_parse(json_text.begin(), json_text.end(), &reader);
  if (!ok) return Err(reader.error.empty() ? std::string("invalid tokenizer definition") : reader.error);
  const json& root = reader.root;
  if (!root.is_object()) return Err("tokenizer definition must be a JSON object");

  auto impl = std::make_unique<Impl>();
  const json* model = field(root, "model");
  if (!model || !model->is_object()) return Err("tokenizer definition without model");
  std::string type = type_of(*model);
  // Files may leave out the type of a BPE model.
  if (!(type == "BPE" || (type.empty() && reader.have_vocab)))
    return Err(fmt::format("unsupported model type {:?}", type));
  if (!reader.have_vocab) return Err("BPE model without vocab");
  BpeOptions options;
  options.unk_token = get_string(*model, "unk_token");
  options.continuing_subword_prefix = get_string(*model, "continuing_subword_prefix");
  options.end_of_word_suffix = get_string(*model, "end_of_word_suffix");
  options.fuse_unk = get_bool(*model, "fuse_unk", false);
  options.byte_fallback = get_bool(*model, "byte_fallback", false);
  options.ignore_merges = get_bool(*model, "ignore_merges", false);
  auto bpe = Bpe::build(std::move(reader.vocab), reader.merges, std::move(options));
  if (!bpe) return Err("model: " + bpe.error());
  impl->model.emplace(std::move(*bpe));
  reader.merges = MergeList();

  if (const json* n = field(root, "normalizer")) {
    auto r = read_normalizer(*n);
    if (!r) return Err("normalizer: " + r.error());
    impl->normalizer = std::move(*r);
  }
  if (const json* p = field(root, "pre_tokenizer")) {
    auto r = read_pre_tokenizer(*p);
    if (!r) return Err("pre_tokenizer: " + r.error());
    impl->pre_tokenizer = std::move(*r);
  }
  if (const json* p = field(root, "post_processor")) {
    auto r = read_post_processor(*p);
    if (!r) return Err("post_processor: " + r.error());
    impl->post = std::move(*r);
  }
  if (const json* t = field(root, "truncation")) {
    Truncation tr;
    auto max_length = get_uint(*t, "max_length", 512);
    if (!max_length) return Err("truncation: " + max_length.error());
    tr.max_length = *max_length;
    std::string strategy = get_string(*t, "strategy").value_or("LongestFirst");
    if (strategy == "LongestFirst") {
      tr.strategy = Truncation::Strategy::LongestFirst;
    } else if (strategy == "OnlyFirst") {
      tr.strategy = Truncation::Strategy::OnlyFirst;
    } else if (strategy == "OnlySecond") {
      tr.strategy = Truncation::Strategy::OnlySecond;
    } else {
      return Err(fmt::format("truncation: unknown strategy {:?}", strategy));
    }
    auto d = read_direction(*t);
    if (!d) return Err("truncation: " + d.error());
    tr.direction = *d;
    impl->truncation = tr;
  }
  if (const json* p = field(root, "padding")) {
    Padding pad;
    const json* strategy = field(*p, "strategy");
    if (strategy && strategy->is_object()) {
      auto fixed = get_uint(*strategy, "Fixed", 0);
      if (!fixed || !field(*strategy, "Fixed")) return Err("padding: invalid strategy");
      pad.fixed = *fixed;
    } else if (strategy && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      return Err("padding: invalid strategy");
    }
    auto d = read_direction(*p);
    if (!d) return Err("padding: " + d.error());
    pad.direction = *d;
    auto multiple = get_uint(*p, "pad_to_multiple_of", 0);
    auto pad_id = get_uint(*p, "pad_id", 0);
    auto pad_type_id = get_uint(*p, "pad_type_id", 0);
    if (!multiple || !pad_id || !pad_type_id) return Err("padding: invalid number");
    pad.multiple_of = *multiple;
    pad.pad_id = static_cast<uint32_t>(*pad_id);
    pad.pad_type_id = static_cast<uint32_t>(*pad_type_id);
    pad.pad_token = get_string(*p, "pad_token").value_or("[PAD]");
    impl->padding = pad;
  }

  std::vector<AddedToken> tokens;
  if (const json* list = field(root, "added_tokens")) {
    if (!list->is_array()) return Err("added_tokens must be a list");
    for (const json& t : *list) {
      auto content = get_string(t, "content");
      if (!content) return Err("added token without content");
      AddedToken a;
      a.content = std::move(*content);
      a.special = get_bool(t, "special", false);
      a.normalized = get_bool(t, "normalized", !a.special);
      a.lstrip = get_bool(t, "lstrip", false);
      a.rstrip = get_bool(t, "rstrip", false);
      a.single_word = get_bool(t, "single_word", false);
      tokens.push_back(std::move(a));
    }
  }
  KAVO_TRY(impl->add_tokens(std::move(tokens)));
  return Tokenizer(std::move(impl));
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& m = *impl_;
  if (!utils::is_valid_utf8(text)) return Err("text is not valid UTF-8");

  std::vector<Piece> pieces;
  m.split_added(Piece{std::string(text), true, false, 0}, m.raw_trie, pieces);
  std::vector<Piece> normalized;
  normalized.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.is_token) {
      normalized.push_back(std::move(p));
      continue;
    }
    if (m.normalizer) {
      bool start_lost = false;
      m.normalizer->apply(p.text, start_lost);
      if (start_lost) p.at_start = false;
    }
    m.split_added(p, m.normalized_trie, normalized);
  }
  pieces = std::move(normalized);
  if (m.pre_tokenizer) m.pre_tokenizer->apply(pieces);

  Encoding e;
  for (Piece& p : pieces) {
    size_t first = e.ids.size();
    if (p.is_token) {
      e.ids.push_back(p.id);
      e.tokens.push_back(std::move(p.text));
    } else {
      KAVO_TRY(m.model->tokenize(p.text, e.ids));
      for (size_t i = first; i < e.ids.size(); ++i) {
        auto t = m.model->id_to_token(e.ids[i]);
        e.tokens.push_back(t ? std::string(*t) : std::string());
      }
    }
  }
  e.type_ids.assign(e.ids.size(), 0);
  e.attention_mask.assign(e.ids.size(), 1);
  e.special_tokens_mask.assign(e.ids.size(), 0);

  if (m.truncation) {
    const Truncation& t = *m.truncation;
    size_t added = add_special_tokens ? m.added_by_template() : 0;
    // A limit below the template's own tokens truncates nothing: the
    // reference's unsigned subtraction wraps there, and ids must match it.
    size_t max_length = t.max_length >= added ? t.max_length - added : SIZE_MAX;
    if (e.ids.size() > max_length) {
      if (t.strategy == Truncation::Strategy::OnlySecond && max_length > 0)
        return Err("truncation needs a second sequence");
      keep(e, max_length, t.direction);
    }
  }

  for (const Template& tpl : m.post) {
    Encoding out;
    for (const TemplatePiece& piece : tpl) {
      if (piece.is_sequence) {
        out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
        out.tokens.insert(out.tokens.end(), e.tokens.begin(), e.tokens.end());
        out.type_ids.insert(out.type_ids.end(), e.ids.size(), piece.type_id);
        out.attention_mask.insert(out.attention_mask.end(), e.attention_mask.begin(), e.attention_mask.end());
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), e.special_tokens_mask.begin(),
                                       e.special_tokens_mask.end());
      } else if (add_special_tokens) {
        out.ids.insert(out.ids.end(), piece.ids.begin(), piece.ids.end());
        out.tokens.insert(out.tokens.end(), piece.tokens.begin(), piece.tokens.end());
        out.type_ids.insert(out.type_ids.end(), piece.ids.size(), piece.type_id);
        out.attention_mask.insert(out.attention_mask.end(), piece.ids.size(), 1);
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), piece.ids.size(), 1);
      }
    }
    e = std::move(out);
  }

  if (m.padding) {
    const Padding& p = *m.padding;
    size_t target = p.fixed.value_or(e.ids.size());
    if (p.multiple_of > 0 && target % p.multiple_of != 0) target += p.multiple_of - target % p.multiple_of;
    if (e.ids.size() < target) {
      size_t n = target - e.ids.size();
      auto pad = [&](auto& v, auto value) {
        if (p.direction == Direction::Right) {
          v.insert(v.end(), n, value);
        } else {
          v.insert(v.begin(), n, value);
        }
      };
      pad(e.ids, p.pad_id);
      pad(e.type_ids, p.pad_type_id);
      pad(e.tokens, p.pad_token);
      pad(e.attention_mask, 0u);
      pad(e.special_tokens_mask, 1u);
    }
  }
  return e;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end())
    return impl_->added[it->second].id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  size_t n = impl_->model->size();
  for (const AddedToken& t : impl_->added)
    if (!impl_->model->id_to_token(t.id)) ++n;
  return n;
}

}  // namespace kavo::ai
