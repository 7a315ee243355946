// The BPE model of a tokenizer.json definition: vocabulary, ranked merges
// keyed by id pairs, byte fallback and unknown-token fusing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace kavo::ai::tokenizer {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Token text to id, as one open-addressing table over a single text buffer:
// a 260,000-entry vocabulary loads and answers without a node per token.
class Vocab {
 public:
  // Room for about n entries of bytes text in all.
  void reserve(size_t n, size_t bytes);
  void shrink_to_fit();
  // A later entry for the same token replaces the earlier id.
  void insert_or_assign(std::string_view token, uint32_t id);
  std::optional<uint32_t> find(std::string_view token) const {
    if (slots_.empty()) return std::nullopt;
    uint32_t h = hash(token);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == 0) return std::nullopt;
      if (s.hash == h && text(s.entry - 1) == token) return ids_[s.entry - 1];
    }
  }
  size_t size() const { return ids_.size(); }
  std::string_view text(size_t entry) const { return {arena_.data() + offsets_[entry], lengths_[entry]}; }
  uint32_t id(size_t entry) const { return ids_[entry]; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = 0;  // entry index + 1; 0 when free
  };
  static uint32_t hash(std::string_view s) { return static_cast<uint32_t>(std::hash<std::string_view>{}(s)); }
  void grow(size_t cap);

  std::string arena_;
  std::vector<uint32_t> offsets_, lengths_, ids_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Merges in file order (rank = index), their strings packed in one buffer.
class MergeList {
 public:
  void reserve(size_t n, size_t bytes) {
    parts_.reserve(4 * n);
    arena_.reserve(bytes);
  }
  void add(std::string_view a, std::string_view b);
  size_t size() const { return parts_.size() / 4; }
  std::string_view first(size_t i) const { return {arena_.data() + parts_[4 * i], parts_[4 * i + 1]}; }
  std::string_view second(size_t i) const { return {arena_.data() + parts_[4 * i + 2], parts_[4 * i + 3]}; }

 private:
  std::string arena_;
  std::vector<uint32_t> parts_;
};

// Open-addressing map from an id pair to (rank, merged id).
class PairMap {
 public:
  struct Value {
    uint32_t rank;
    uint32_t id;
  };
  void reserve(size_t n);
  void insert_or_assign(uint32_t a, uint32_t b, Value v);
  const Value* find(uint32_t a, uint32_t b) const {
    if (slots_.empty()) return nullptr;
    uint64_t key = (uint64_t{a} << 32) | b;
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t key = kEmpty;
    Value value{};
  };
  static size_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class Bpe {
 public:
  static Result<Bpe> build(Vocab vocab, const MergeList& merges, BpeOptions options);

  // Appends the ids of one pre-tokenized word.
  Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(uint32_t id) const;
  size_t size() const { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::vector<uint32_t> by_id_;                    // id -> entry + 1, for dense ids
  std::unordered_map<uint32_t, uint32_t> sparse_;  // id -> entry, for ids far past the vocabulary size
  PairMap merges_;
  BpeOptions options_;
  std::optional<uint32_t> unk_id_;
  int32_t byte_ids_[256];  // <0xNN> tokens, -1 when absent
};

}  // namespace kavo::ai::tokenizer
