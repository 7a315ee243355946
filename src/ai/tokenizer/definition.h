// Reading a tokenizer.json definition: the streaming reader that puts
// model.vocab and model.merges straight into their final form, and field
// access with the format's defaults.
// Internal to the tokenizer; immutable once read, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/tokenizer/bpe.h"
#include "ai/tokenizer/text.h"
#include "base/result.h"

namespace kavo::ai::tokenizer {

using nlohmann::json;

// SAX handler: model.vocab and model.merges (most of a 30 MB file) go straight
// into their final form; everything else becomes a small DOM.
class DefinitionReader : public nlohmann::json_sax<json> {
 public:
  json root;
  Vocab vocab;
  MergeList merges;
  // Set only when the closing bracket is reached. A vocab that is not an object, or merges that
  // are not an array, go into root as plain DOM and leave these false.
  bool have_vocab = false;
  bool have_merges = false;
  std::string error;

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  // The parser reports integers without a minus sign as unsigned, so this sees the signed ones; -0
  // still passes as id 0.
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
        // The one-string form splits at its first space: "th e" gives "th" and "e", "a b c" gives
        // "a" and "b c". A first part that contains a space needs the two-element array form.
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
    // Only a model object directly under the root counts; a deeper one of the same name stays
    // ordinary DOM. This must be tested before the push below changes stack_.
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
    // Compares addresses, so only keys directly inside the model object arm pending_. The next
    // value event either switches mode on it or clears it, which keeps a later container from
    // being taken for the vocabulary or merges.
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
    // key_ still holds the closed object's last key. That is harmless because the next key event
    // replaces it before put() stores anything more in a parent object.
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
      // Depth 1 is the merges list itself and depth 2 one [a, b] entry; a third level is refused.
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
    // The largest id accepted is 4294967295. The check has to precede the cast, which would wrap
    // 4294967296 to 0.
    if (id > UINT32_MAX) return fail("id out of range in model.vocab");
    vocab.insert_or_assign(vocab_key_, static_cast<uint32_t>(id));
    return true;
  }
  // Scalars without handling of their own end here, and the mode decides whether they are DOM
  // content or an error: a string as an id in model.vocab or a number in model.merges stops the
  // parse.
  bool value(json v) {
    if (mode_ != Mode::Dom) return fail(mode_ == Mode::Vocab ? "model.vocab ids must be integers" : "model.merges entries must be strings");
    pending_ = Pending::None;
    put(std::move(v));
    return true;
  }
  // Stores v in the innermost open container and returns its final address, which start_object and
  // start_array push onto stack_. With an empty stack v is the document itself.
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
    // A repeated key overwrites the earlier value in the same slot.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  // Open containers, outermost first. The pointers stay valid because a container gains elements
  // only while it is innermost, so an array never reallocates under an open child.
  std::vector<json*> stack_;
  std::string key_;
  json* model_ = nullptr;
  Mode mode_ = Mode::Dom;
  Pending pending_ = Pending::None;
  // Token text from the latest key event, held until its id arrives.
  std::string vocab_key_;
  int merge_depth_ = 0;
  std::vector<std::string> merge_parts_;
};

// Sequences of sequences deeper than this are refused rather than recursed into.
constexpr int kMaxNesting = 32;

// Field access with the defaults of the format.
const json* field(const json& obj, const char* name);

bool get_bool(const json& obj, const char* name, bool fallback);

std::optional<std::string> get_string(const json& obj, const char* name);

Result<uint64_t> get_uint(const json& obj, const char* name, uint64_t fallback);

inline std::string type_of(const json& obj) { return get_string(obj, "type").value_or(""); }

Result<Pattern> read_pattern(const json& obj);

}  // namespace kavo::ai::tokenizer
