// Semantic search over the photos' image embeddings, kept in memory as one
// contiguous matrix, and the file-name search with synonyms.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/records.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ai {

class AIEngine;

constexpr std::size_t kSemanticLimit = 500;

// The embeddings of the library, one row per file, in blocks of kLanes rows
// stored value by value (the k-th values of a block's rows lie side by side),
// so that one pass over the block scores all its rows at once. Rows are added
// as the store gains embeddings and are never rewritten: a file's embedding is
// only ever set while it has none, and ids are not reused. Which rows count is
// asked of the store per query (ids only).
//
// Every member may be called from any thread; calls are serialised by the
// matrix's own lock. top() holds that lock for the whole query and lends the
// scoring to the runtime's blocking pool besides the calling thread; it
// returns only when all of it is done, so nothing outlives the call.
class EmbeddingMatrix {
 public:
  static constexpr std::size_t kLanes = 16;

  // Room for `rows` vectors of `dim` values, ahead of a large load.
  void reserve(std::size_t rows, std::size_t dim);
  // Adds or replaces the row of `id`.
  void put(std::int64_t id, const std::vector<float>& v);
  // Rows of ids not held yet are read from the store.
  Status sync(store::Db& db, const std::vector<std::int64_t>& usable_ids);

  // (id, score) of every usable id whose vector has q's length, scored in
  // 32-bit floats in index order (sum += e[k] * q[k] for k = 0, 1, ..., each
  // product and sum rounded), sorted by score (highest first, equal scores
  // in `usable_ids` order, NaN last), at most `limit` kept.
  std::vector<std::pair<std::int64_t, float>> top(const std::vector<std::int64_t>& usable_ids,
                                                  const std::vector<float>& q,
                                                  std::size_t limit) const;

  std::size_t rows() const;
  std::size_t dim() const;
  // Bytes held, for the memory budget.
  std::size_t memory_bytes() const;

 private:
  template <class T>
  struct Aligned {  // cache-line aligned storage for the blocks
    using value_type = T;
    Aligned() = default;
    template <class U>
    Aligned(const Aligned<U>&) {}
    T* allocate(std::size_t n) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <class U>
    bool operator==(const Aligned<U>&) const { return true; }
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void ensure_rows(std::size_t rows) REQUIRES(m_);  // capacity for `rows` rows

  mutable base::Mutex m_;
  std::size_t dim_ GUARDED_BY(m_) = 0;
  std::size_t count_ GUARDED_BY(m_) = 0;                                // rows in data_
  std::vector<float, Aligned<float>> data_ GUARDED_BY(m_);              // whole blocks
  std::unordered_map<std::int64_t, std::uint32_t> row_ GUARDED_BY(m_);  // id -> row
  std::unordered_map<std::int64_t, std::vector<float>> odd_ GUARDED_BY(m_);  // other lengths
  std::uint64_t version_ GUARDED_BY(m_) = 1;  // bumped when a row is added
  // Worked out from the last id list asked for: it rarely changes between
  // queries. pos_of_row_[row] is the row's index in the list (UINT32_MAX:
  // not listed); extra_ holds (index, row) of listed ids that have no row here
  // (row kNone) or whose row an earlier index already took.
  mutable std::vector<std::int64_t> last_ids_ GUARDED_BY(m_);
  mutable std::vector<std::uint32_t> pos_of_row_ GUARDED_BY(m_);
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> extra_ GUARDED_BY(m_);
  mutable std::uint64_t last_version_ GUARDED_BY(m_) = 0;
  mutable std::vector<float> row_score_ GUARDED_BY(m_);  // scratch of top(), one per row
};

// Files closest to the query's text embedding, each with its score.
// `matrix` is the library's matrix (AppState's), brought up to date with the
// store first. Any thread; the caller holds the engine slot's lock.
Result<std::vector<store::FileRecord>, AppError> semantic_search(store::Db& db, EmbeddingMatrix& matrix,
                                                             const AIEngine& engine,
                                                             const std::string& query);

// The file-name search behind the `search` command: a query that is a known
// subject ("猫", "landscape") also finds the names of its synonyms.
// Immutable after construction, so any thread may call it.
class SynonymSearch {
 public:
  SynonymSearch();
  static std::shared_ptr<SynonymSearch> create() { return std::make_shared<SynonymSearch>(); }
  Result<std::vector<store::FileRecord>> search(store::Db& db, const std::string& query) const;
  const std::map<std::string, std::vector<std::string>>& synonyms() const { return synonyms_; }

 private:
  std::map<std::string, std::vector<std::string>> synonyms_;
};

}  // namespace kavo::ai
