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

#include "ai/tokenizer/added_tokens.h"
#include "ai/tokenizer/definition.h"
#include "ai/tokenizer/normalizers.h"
#include "ai/tokenizer/post_processor.h"
#include "ai/tokenizer/pre_tokenizers.h"

namespace kavo::ai::tokenizer {

using nlohmann::json;

// ---- the tokenizer ----

// The longest padding a definition may ask for; text encoders take a few
// hundred tokens at most.
constexpr uint64_t kMaxPaddedLength = 1 << 16;

// Everything a loaded definition holds. encode() and the lookups only read it; add_tokens() fills
// the last five fields once the model and normalizer are set.
struct Tokenizer::Impl {
  std::optional<Bpe> model;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  std::vector<Template> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Both maps and both tries store indexes into this vector, so entries must not be moved or
  // removed once they are registered.
  std::vector<AddedToken> added;  // in the order they were added
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> added_by_content;
  std::unordered_map<uint32_t, size_t> added_by_id;
  Trie raw_trie;         // added tokens matched on the raw text
  Trie normalized_trie;  // added tokens matched on normalised text

  Status add_tokens(std::vector<AddedToken> tokens);
  void split_added(const Piece& p, const Trie& trie, std::vector<Piece>& out) const;
  // Number of ids the templates insert around the text, summed over all of them. encode() takes it
  // off the truncation limit to leave room for them.
  size_t added_by_template() const {
    size_t n = 0;
    for (const auto& t : post)
      for (const auto& piece : t) n += piece.ids.size();
    return n;
  }
};

// Needs the model, for ids, and the normalizer, for the second trie. With 100 entries in the
// vocabulary, a token found there keeps its id, say 5; the next unknown one gets 100 and the one
// after it 101.
Status Tokenizer::Impl::add_tokens(std::vector<AddedToken> tokens) {
  // Ids come from the vocabulary when the content is in it, else they follow
  // it; the ids written in the file are not used (the reference only warns).
  std::vector<size_t> specials, others;
  // Holds views into the strings of tokens, which must therefore stay untouched until the function
  // ends. A content counts as special if any entry with it is, even when an earlier, non-special
  // entry is the one kept.
  std::unordered_set<std::string_view> special_set;
  for (const AddedToken& t : tokens)
    if (t.special && !t.content.empty()) special_set.insert(t.content);
  int64_t max_added = -1;
  auto vocab_size = static_cast<int64_t>(model->size());
  for (AddedToken& t : tokens) {
    // Empty contents are dropped, and of several entries with the same content the first wins,
    // flags included.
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
    // A copy, since moving t away would leave the views in special_set pointing at emptied
    // strings.
    added.push_back(t);
    added_by_content.emplace(t.content, added.size() - 1);
    added_by_id[id] = added.size() - 1;
  }
  // Matching order: special tokens first, then the others.
  std::vector<size_t> order;
  // Two passes keep the order of addition within each group.
  for (size_t i = 0; i < added.size(); ++i)
    if (special_set.count(added[i].content)) order.push_back(i);
  for (size_t i = 0; i < added.size(); ++i)
    if (!special_set.count(added[i].content)) order.push_back(i);
  for (size_t i : order) {
    const AddedToken& t = added[i];
    if (!t.normalized) {
      raw_trie.add(t.content, static_cast<uint32_t>(i));
    } else {
      // The content goes through the same normalizer as the text will, otherwise a token such as
      // "Foo" could not be found in lower-cased text. Whether its start was deleted does not
      // matter here, so that flag is dropped.
      std::string n = t.content;
      bool start_lost = false;
      if (normalizer) normalizer->apply(n, start_lost);
      normalized_trie.add(n, static_cast<uint32_t>(i));
    }
  }
  return {};
}

// Cuts p into token pieces and the plain text between them, appended to out in text order. It runs
// twice per encode: over the raw input with raw_trie, then over each normalised piece with
// normalized_trie.
void Tokenizer::Impl::split_added(const Piece& p, const Trie& trie, std::vector<Piece>& out) const {
  const std::string& s = p.text;
  size_t start_offset = 0;
  // Drops empty ranges. Only a range that begins at byte 0 of a piece at the start of the input
  // inherits at_start.
  auto emit = [&](size_t b, size_t e, const AddedToken* t) {
    if (b >= e) return;
    Piece piece{s.substr(b, e - b), p.at_start && b == 0, t != nullptr, t ? t->id : 0};
    out.push_back(std::move(piece));
  };
  for (const Trie::Match& m : trie.find_all(s)) {
    const AddedToken& t = added[m.value];
    size_t start = m.start, stop = m.end;
    // A token marked single_word counts only if no word character touches it on either side. A
    // rejected match leaves start_offset alone, so its text stays part of the surrounding plain
    // piece.
    if (t.single_word) {
      bool start_space = start == 0 || !ends_with_word(std::string_view(s).substr(0, start));
      bool stop_space = stop == s.size() || !starts_with_word(std::string_view(s).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // Stripping widens the token over neighbouring white space. With both flags on, "a <m> b"
    // gives "a", " <m> " and "b". The max() keeps the left side from reaching back into text
    // already emitted.
    if (t.lstrip) start = std::max(trailing_space_start(std::string_view(s).substr(0, start)), start_offset);
    if (t.rstrip) stop += leading_space_len(std::string_view(s).substr(stop));
    if (start_offset < start) emit(start_offset, start, nullptr);
    emit(start, stop, &t);
    start_offset = stop;
  }
  if (start_offset < s.size()) emit(start_offset, s.size(), nullptr);
}

// The special members are defined here, where Impl is a complete type, because unique_ptr needs
// that to destroy it.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Open and read errors carry the path and the system's message; parse errors come unchanged from
// from_json_text().
Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string text;
  std::error_code ec;
  // The size is only a hint for the reservation. If it cannot be had, the read loop still decides
  // what happens.
  if (auto size = std::filesystem::file_size(path, ec); !ec) text.reserve(size);
  // Read in chunks: a directory opens as a stream but fails on the first read.
  char buf[1 << 16];
  // Cleared so that a later failure does not report a stale error. The last chunk is usually
  // short, which makes read() fail although bytes arrived; gcount() is what keeps those.
  errno = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  // Only bad() means a real read error, as reaching the end sets the eof and fail bits too. EIO
  // stands in when the stream left errno at zero.
  if (in.bad()) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno ? errno : EIO)));
  return from_json_text(text);
}

// Builds the parts in dependency order: the model first, the optional stages next, and the added
// tokens last. The first error ends the load, with the section's name put in front where the
// message comes from a helper.
Result<Tokenizer> Tokenizer::from_json_text(std::string_view json_text) {
  DefinitionReader reader;
  // Sized for a file that is mostly vocabulary and merges, as real ones are;
  // capacity beyond what is used is never touched.
  reader.vocab.reserve(json_text.size() / 128, json_text.size() / 8);
  reader.merges.reserve(json_text.size() / 64, json_text.size() / 4);
  // The vocabulary and merges are taken from the reader's own containers and the remaining
  // settings from reader.root.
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
  // Lets go of the merges now rather than at return, since nothing below needs them.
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
    // Without a strategy the limit applies as LongestFirst, and without max_length it is 512.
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
    // Accepts an object with "Fixed", the string "BatchLongest", or nothing. The last two leave
    // pad.fixed unset, and encode() then starts from the encoding's own length.
    const json* strategy = field(*p, "strategy");
    if (strategy && strategy->is_object()) {
      auto fixed = get_uint(*strategy, "Fixed", 0);
      // get_uint() falls back to 0 here, so a separate lookup is needed to tell a missing "Fixed"
      // from a written zero.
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
    // Every encoding would be padded to this length: a length no text encoder
    // takes would only fail each encode with an allocation error.
    if (pad.fixed.value_or(0) > kMaxPaddedLength || *multiple > kMaxPaddedLength)
      return Err(fmt::format("padding: lengths above {} tokens are not supported", kMaxPaddedLength));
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
      // Unless the file says otherwise, special tokens are matched on the raw text and the others
      // on normalised text.
      a.normalized = get_bool(t, "normalized", !a.special);
      a.lstrip = get_bool(t, "lstrip", false);
      a.rstrip = get_bool(t, "rstrip", false);
      a.single_word = get_bool(t, "single_word", false);
      tokens.push_back(std::move(a));
    }
  }
  // Has to come after the model and normalizer are in place, since add_tokens() uses both.
  KAVO_TRY(impl->add_tokens(std::move(tokens)));
  return Tokenizer(std::move(impl));
}

// Each stage works on the list of pieces until the model turns them into ids; from then on the
// five vectors of Encoding are kept at equal length. Nothing in Impl changes.
Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& m = *impl_;
  // The character stepping further down assumes valid UTF-8, so bad input is refused before any
  // work is done.
  if (!base::is_valid_utf8(text)) return Err("text is not valid UTF-8");

  std::vector<Piece> pieces;
  m.split_added(Piece{std::string(text), true, false, 0}, m.raw_trie, pieces);
  std::vector<Piece> normalized;
  normalized.reserve(pieces.size());
  // Pieces that are already tokens skip normalisation and the second search.
  for (Piece& p : pieces) {
    if (p.is_token) {
      normalized.push_back(std::move(p));
      continue;
    }
    if (m.normalizer) {
      bool start_lost = false;
      m.normalizer->apply(p.text, start_lost);
      // If the normalizer deleted the first character, the piece no longer counts as the start of
      // the input. A Metaspace stage that prepends only at the start then adds no marker to it.
      if (start_lost) p.at_start = false;
    }
    m.split_added(p, m.normalized_trie, normalized);
  }
  pieces = std::move(normalized);
  if (m.pre_tokenizer) m.pre_tokenizer->apply(pieces);

  Encoding e;
  for (Piece& p : pieces) {
    // tokenize() appends to e.ids, so this marks where the piece's own ids begin and only those
    // are looked up below.
    size_t first = e.ids.size();
    if (p.is_token) {
      e.ids.push_back(p.id);
      // This is the matched text, including any white space that stripping took in, whereas
      // id_to_token() returns the bare content.
      e.tokens.push_back(std::move(p.text));
    } else {
      KAVO_TRY(m.model->tokenize(p.text, e.ids));
      for (size_t i = first; i < e.ids.size(); ++i) {
        auto t = m.model->id_to_token(e.ids[i]);
        // An id without a token still gets an empty string, so that tokens stays in step with ids.
        e.tokens.push_back(t ? std::string(*t) : std::string());
      }
    }
  }
  e.type_ids.assign(e.ids.size(), 0);
  e.attention_mask.assign(e.ids.size(), 1);
  e.special_tokens_mask.assign(e.ids.size(), 0);

  if (m.truncation) {
    const Truncation& t = *m.truncation;
    // With a limit of 8 and two template tokens, 6 text tokens are kept and the final length is 8
    // again. Without special tokens the text may use the full limit.
    size_t added = add_special_tokens ? m.added_by_template() : 0;
    // A limit below the template's own tokens truncates nothing: the
    // reference's unsigned subtraction wraps there, and ids must match it.
    size_t max_length = t.max_length >= added ? t.max_length - added : SIZE_MAX;
    if (e.ids.size() > max_length) {
      // There is only one sequence here, so this strategy has nothing it may shorten. A remaining
      // limit of 0 is let through to keep().
      if (t.strategy == Truncation::Strategy::OnlySecond && max_length > 0)
        return Err("truncation needs a second sequence");
      keep(e, max_length, t.direction);
    }
  }

  // Templates run in a chain, each wrapping the result of the one before. Sequence pieces are
  // copied even without special tokens, so their type ids still apply.
  for (const Template& tpl : m.post) {
    Encoding out;
    for (const TemplatePiece& piece : tpl) {
      if (piece.is_sequence) {
        out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
        out.tokens.insert(out.tokens.end(), e.tokens.begin(), e.tokens.end());
        // Type ids come from the template and replace the earlier ones, while the two masks are
        // carried over.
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
    // A longer encoding is never cut here, as padding only adds. With 10 ids and a multiple of 8,
    // the target becomes 16 and n is 6; a multiple of 0 means no rounding and keeps the modulo
    // from dividing by zero.
    size_t target = p.fixed.value_or(e.ids.size());
    if (p.multiple_of > 0 && target % p.multiple_of != 0) target += p.multiple_of - target % p.multiple_of;
    if (e.ids.size() < target) {
      size_t n = target - e.ids.size();
      // Generic because tokens holds strings and the other vectors hold numbers. All five must be
      // padded on the same side by the same n.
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
      // Padding is masked out of attention but marked as special.
      pad(e.attention_mask, 0u);
      pad(e.special_tokens_mask, 1u);
    }
  }
  return e;
}

// Added tokens are looked up before the model, in the same order as in id_to_token().
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end())
    return impl_->added[it->second].id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  // If several added tokens share an id, the one registered last is returned.
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  size_t n = impl_->model->size();
  // Added tokens whose id the model already knows are not counted twice: 100 model entries and 3
  // added tokens, one of them in the vocabulary, make 102.
  for (const AddedToken& t : impl_->added)
    if (!impl_->model->id_to_token(t.id)) ++n;
  return n;
}

}  // namespace kavo::ai::tokenizer
