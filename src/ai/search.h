// Semantic search over the photos' image embeddings, kept in memory as one
// contiguous matrix, and the file-name search with synonyms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/records.h"
#include "base/error.h"
#include "base/result.h"

namespace kavo::store {
class Db;
}  // namespace kavo::store

namespace kavo::ai {

class AIEngine;

constexpr std::size_t kSemanticLimit = 500;

// The embeddings of the library, one row per file in one contiguous block.
// Rows are added as the store gains embeddings and are never rewritten: a
// file's embedding is only ever set while it has none, and ids are not
// reused. Which rows count is asked of the store per query (ids only).
class EmbeddingMatrix {
 public:
  // Room for `rows` vectors of `dim` values, ahead of a large load.
  void reserve(std::size_t rows, std::size_t dim);
  // Adds or replaces the row of `id`.
  void put(std::int64_t id, const std::vector<float>& v);
  // Rows of ids not held yet are read from the store.
  Status sync(store::Db& db, const std::vector<std::int64_t>& usable_ids);

  // (id, score) of every usable id whose vector has q's length, scored in
  // 32-bit floats in index order, sorted by score (highest first, equal
  // scores in `usable_ids` order), at most `limit` kept.
  std::vector<std::pair<std::int64_t, float>> top(const std::vector<std::int64_t>& usable_ids,
                                                  const std::vector<float>& q,
                                                  std::size_t limit) const;

  std::size_t rows() const;
  std::size_t dim() const;
  // Bytes held, for the memory budget.
  std::size_t memory_bytes() const;

 private:
  mutable std::mutex m_;
  std::size_t dim_ = 0;
  std::vector<float> data_;                            // rows x dim_
  std::unordered_map<std::int64_t, std::uint32_t> row_;  // id -> row
  std::unordered_map<std::int64_t, std::vector<float>> odd_;  // other lengths
  // Rows of the last id list asked for: it rarely changes between queries.
  mutable std::vector<std::int64_t> last_ids_;
  mutable std::vector<std::uint32_t> last_rows_;
  mutable std::uint64_t last_version_ = 0;
  std::uint64_t version_ = 1;  // bumped when a row is added
};

// The matrix of one library (made on first use).
std::shared_ptr<EmbeddingMatrix> matrix_for(const std::shared_ptr<store::Db>& db);

// Files closest to the query's text embedding, each with its score.
Result<std::vector<store::FileRecord>, AppError> semantic_search(const std::shared_ptr<store::Db>& db,
                                                             const AIEngine& engine,
                                                             const std::string& query);

class MockSkill {
 public:
  MockSkill();
  static std::shared_ptr<MockSkill> create() { return std::make_shared<MockSkill>(); }
  Result<std::vector<store::FileRecord>> search(store::Db& db, const std::string& query) const;
  const std::map<std::string, std::vector<std::string>>& synonyms() const { return synonyms_; }

 private:
  std::map<std::string, std::vector<std::string>> synonyms_;
};

}  // namespace kavo::ai
