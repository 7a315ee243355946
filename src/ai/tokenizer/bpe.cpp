/*
 * Splits a word into token ids by byte-pair merging. Vocab and PairMap are hash tables with linear
 * probing, one from token text to id, the other from a pair of ids to the merge's rank and result.
 * Bpe::build takes over a filled Vocab, makes the lookup from id to text and resolves the textual
 * merges into ids, so the merge loop of tokenize compares numbers only. tokenize keeps its symbols
 * and queue local and appends to the caller's ids.
 */
#include "ai/tokenizer/bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <queue>

#include "ai/tokenizer/text.h"

namespace kavo::ai::tokenizer {

// Each pair takes four numbers: offset and length of a, then of b. Offsets stay valid when the
// arena reallocates, which views would not.
void MergeList::add(std::string_view a, std::string_view b) {
  parts_.push_back(static_cast<uint32_t>(arena_.size()));
  parts_.push_back(static_cast<uint32_t>(a.size()));
  arena_.append(a);
  parts_.push_back(static_cast<uint32_t>(arena_.size()));
  parts_.push_back(static_cast<uint32_t>(b.size()));
  arena_.append(b);
}

void Vocab::reserve(size_t n, size_t bytes) {
  arena_.reserve(bytes);
  offsets_.reserve(n);
  lengths_.reserve(n);
  ids_.reserve(n);
  // A power of two, so that mask_ can replace a modulo, and at least twice n: 1000 tokens give
  // 2048 slots.
  size_t cap = 1024;
  while (cap < n * 2) cap <<= 1;
  if (cap > slots_.size()) grow(cap);
}

void Vocab::shrink_to_fit() {
  arena_.shrink_to_fit();
  offsets_.shrink_to_fit();
  lengths_.shrink_to_fit();
  ids_.shrink_to_fit();
}

void Vocab::grow(size_t cap) {
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (size_t e = 0; e < ids_.size(); ++e) {
    uint32_t h = hash(text(e));
    size_t i = h & mask_;
    while (slots_[i].entry != 0) i = (i + 1) & mask_;
    // Entries are stored plus one because 0 marks a free slot.
    slots_[i] = {h, static_cast<uint32_t>(e + 1)};
  }
}

void Vocab::insert_or_assign(std::string_view token, uint32_t id) {
  // Keeps the table at most half full, so every probe meets a free slot and ends.
  if ((ids_.size() + 1) * 2 > slots_.size()) grow(slots_.empty() ? 1024 : slots_.size() * 2);
  uint32_t h = hash(token);
  size_t i = h & mask_;
  for (; slots_[i].entry != 0; i = (i + 1) & mask_) {
    if (slots_[i].hash == h && text(slots_[i].entry - 1) == token) {
      // A repeated token keeps its entry and text and takes the new id.
      ids_[slots_[i].entry - 1] = id;
      return;
    }
  }
  offsets_.push_back(static_cast<uint32_t>(arena_.size()));
  lengths_.push_back(static_cast<uint32_t>(token.size()));
  arena_.append(token);
  ids_.push_back(id);
  slots_[i] = {h, static_cast<uint32_t>(ids_.size())};
}

void PairMap::reserve(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  // The re-insertions below count the pairs again.
  count_ = 0;
  for (const Slot& s : old)
    if (s.key != kEmpty) insert_or_assign(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key), s.value);
}

void PairMap::insert_or_assign(uint32_t a, uint32_t b, Value v) {
  if ((count_ + 1) * 2 > slots_.size()) reserve(count_ + 1);
  uint64_t key = (uint64_t{a} << 32) | b;
  for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.key == key) {
      s.value = v;
      return;
    }
    if (s.key == kEmpty) {
      s.key = key;
      s.value = v;
      ++count_;
      return;
    }
  }
}

Result<Bpe> Bpe::build(Vocab vocab, const MergeList& merges, BpeOptions options) {
  Bpe bpe;
  bpe.vocab_ = std::move(vocab);
  bpe.vocab_.shrink_to_fit();
  bpe.options_ = std::move(options);

  uint32_t max_id = 0;
  size_t n = bpe.vocab_.size();
  for (size_t e = 0; e < n; ++e) max_id = std::max(max_id, bpe.vocab_.id(e));
  // A flat table is used while ids are reasonably compact: with 1000 tokens, a highest id of 3023
  // still gets it and 3024 goes to the map.
  bool dense = n == 0 || max_id < n * 2 + 1024;
  if (dense && n > 0) bpe.by_id_.assign(size_t{max_id} + 1, 0);
  // With duplicate ids the last token listed wins.
  for (size_t e = 0; e < n; ++e) {
    if (dense) {
      // Plus one here, since 0 means an unused id; the sparse map stores the plain entry.
      bpe.by_id_[bpe.vocab_.id(e)] = static_cast<uint32_t>(e + 1);
    } else {
      bpe.sparse_[bpe.vocab_.id(e)] = static_cast<uint32_t>(e);
    }
  }

  // Later duplicates of a pair override earlier ones, as in the reference.
  size_t prefix_len = bpe.options_.continuing_subword_prefix ? bpe.options_.continuing_subword_prefix->size() : 0;
  bpe.merges_.reserve(merges.size());
  std::string joined;
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    std::string_view a = merges.first(rank), b = merges.second(rank);
    auto ia = bpe.vocab_.find(a);
    if (!ia) return Err(fmt::format("merge token {:?} is not in the vocabulary", a));
    auto ib = bpe.vocab_.find(b);
    if (!ib) return Err(fmt::format("merge token {:?} is not in the vocabulary", b));
    joined.assign(a);
    // The right part loses its continuation prefix: with "##", "a" and "##b" join to "ab".
    joined.append(b.substr(std::min(prefix_len, b.size())));
    auto ij = bpe.vocab_.find(joined);
    if (!ij) return Err(fmt::format("merge token {:?} is not in the vocabulary", joined));
    bpe.merges_.insert_or_assign(*ia, *ib, {static_cast<uint32_t>(rank), *ij});
  }

  for (int b = 0; b < 256; ++b) {
    // Byte tokens are looked up by spelling, for example "<0x0A>" for byte 10; -1 records that
    // there is none.
    auto id = bpe.vocab_.find(fmt::format("<0x{:02X}>", b));
    bpe.byte_ids_[b] = id ? static_cast<int32_t>(*id) : -1;
  }
  if (bpe.options_.unk_token) bpe.unk_id_ = bpe.token_to_id(*bpe.options_.unk_token);
  return bpe;
}

std::optional<std::string_view> Bpe::id_to_token(uint32_t id) const {
  if (!by_id_.empty()) {
    if (id >= by_id_.size() || by_id_[id] == 0) return std::nullopt;
    return vocab_.text(by_id_[id] - 1);
  }
  auto it = sparse_.find(id);
  if (it == sparse_.end()) return std::nullopt;
  return vocab_.text(it->second);
}

namespace {

// A linked list by index inside a vector. Merged symbols stay in place, so positions held in the
// queue remain valid.
struct Symbol {
  uint32_t id;
  int32_t prev;
  int32_t next;
  uint32_t len;  // bytes covered; 0 once merged into its left neighbour
};

struct Merge {
  uint32_t rank;
  uint32_t pos;
  uint32_t id;
};

// Lowest rank first, then leftmost.
struct MergeAfter {
  bool operator()(const Merge& a, const Merge& b) const {
    // Reversed on purpose: priority_queue serves the greatest element first.
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  }
};

void add_symbol(std::vector<Symbol>& word, uint32_t id, uint32_t len) {
  auto n = static_cast<int32_t>(word.size());
  if (!word.empty()) word.back().next = n;
  word.push_back({id, n - 1, -1, len});
}

}  // namespace

Status Bpe::tokenize(std::string_view w, std::vector<uint32_t>& ids) const {
  if (w.empty()) return {};
  // A word missing from the vocabulary still goes through the character and merge steps below.
  if (options_.ignore_merges) {
    if (auto id = token_to_id(w)) {
      ids.push_back(*id);
      return {};
    }
  }

  std::vector<Symbol> word;
  word.reserve(w.size());
  bool have_unk = false;
  uint32_t unk_len = 0;
  auto unk_or_error = [&]() -> Status {
    if (!unk_id_) return Err(fmt::format("unknown token {:?} is not in the vocabulary", *options_.unk_token));
    return {};
  };
  std::string piece;
  for (size_t i = 0; i < w.size();) {
    size_t len = utf8_len(static_cast<unsigned char>(w[i]));
    // Clips a sequence cut off at the end of the word, so len never runs past it.
    if (i + len > w.size()) len = w.size() - i;
    bool is_first = i == 0;
    bool is_last = i + len == w.size();
    std::string_view ch = w.substr(i, len);
    i += len;

    std::string_view s = ch;
    // With prefix "##" and suffix "</w>", the word "ab" is looked up as "a" and "##b</w>".
    if ((!is_first && options_.continuing_subword_prefix) || (is_last && options_.end_of_word_suffix)) {
      piece.clear();
      if (!is_first && options_.continuing_subword_prefix) piece += *options_.continuing_subword_prefix;
      piece += ch;
      if (is_last && options_.end_of_word_suffix) piece += *options_.end_of_word_suffix;
      s = piece;
    }

    if (auto id = vocab_.find(s)) {
      // Unknown text seen earlier must be added first to keep the symbols in text order.
      if (have_unk) {
        add_symbol(word, *unk_id_, unk_len);
        have_unk = false;
      }
      add_symbol(word, *id, static_cast<uint32_t>(len));
      continue;
    }
    if (options_.byte_fallback) {
      // All bytes of the piece need a token, affixes included; otherwise the character is treated
      // as unknown.
      bool all = std::all_of(s.begin(), s.end(), [&](char c) { return byte_ids_[static_cast<unsigned char>(c)] >= 0; });
      if (all) {
        // The reference leaves a pending unknown token in place here.
        for (char c : s) add_symbol(word, static_cast<uint32_t>(byte_ids_[static_cast<unsigned char>(c)]), 1);
        continue;
      }
    }
    if (options_.unk_token) {
      KAVO_TRY(unk_or_error());
      // Fused, three unknown two-byte characters become one symbol of length 6; unfused, they
      // become three.
      if (have_unk && options_.fuse_unk) {
        unk_len += static_cast<uint32_t>(len);
      } else {
        if (have_unk) add_symbol(word, *unk_id_, unk_len);
        have_unk = true;
        unk_len = static_cast<uint32_t>(len);
      }
    }
  }
  if (have_unk) add_symbol(word, *unk_id_, unk_len);

  std::priority_queue<Merge, std::vector<Merge>, MergeAfter> queue;
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    if (const auto* m = merges_.find(word[i].id, word[i + 1].id))
      queue.push({m->rank, static_cast<uint32_t>(i), m->id});
  }
  while (!queue.empty()) {
    Merge top = queue.top();
    queue.pop();
    Symbol& cur = word[top.pos];
    if (cur.len == 0 || cur.next == -1) continue;
    auto next_pos = static_cast<size_t>(cur.next);
    Symbol right = word[next_pos];
    // Skip entries made stale by an earlier merge.
    const auto* m = merges_.find(cur.id, right.id);
    // With merges (b,c) before (a,b), "abc" first becomes a, bc; the queued (a,b) then finds bc on
    // its right and is dropped unless that pair gives the same id.
    if (!m || m->id != top.id) continue;

    cur.id = top.id;
    cur.len += right.len;
    cur.next = right.next;
    word[next_pos].len = 0;
    if (right.next >= 0 && static_cast<size_t>(right.next) < word.size()) word[right.next].prev = static_cast<int32_t>(top.pos);

    // The new symbol may pair with either neighbour, so both pairs are looked up and queued.
    if (cur.prev >= 0) {
      if (const auto* pm = merges_.find(word[cur.prev].id, cur.id))
        queue.push({pm->rank, static_cast<uint32_t>(cur.prev), pm->id});
    }
    if (cur.next >= 0 && static_cast<size_t>(cur.next) < word.size()) {
      if (const auto* nm = merges_.find(cur.id, word[cur.next].id)) queue.push({nm->rank, top.pos, nm->id});
    }
  }
  for (const Symbol& s : word)
    if (s.len != 0) ids.push_back(s.id);
  return {};
}

}  // namespace kavo::ai::tokenizer
