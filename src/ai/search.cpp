#include "ai/search.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "ai/engine.h"
#include "base/unicode_text.h"
#include "store/db.h"
#include "base/log.h"
#include "ai/engine_slot.h"
#include "runtime/runtime.h"

namespace kavo::ai {

void EmbeddingMatrix::reserve(std::size_t rows, std::size_t dim) {
  std::lock_guard<std::mutex> g(m_);
  if (dim_ == 0) dim_ = dim;
  if (dim == dim_) data_.reserve(rows * dim);
  row_.reserve(rows);
}

void EmbeddingMatrix::put(std::int64_t id, const std::vector<float>& v) {
  std::lock_guard<std::mutex> g(m_);
  if (dim_ == 0 && !v.empty() && data_.empty()) dim_ = v.size();
  if (v.size() != dim_ || v.empty()) {
    odd_[id] = v;
    ++version_;
    return;
  }
  odd_.erase(id);
  auto it = row_.find(id);
  if (it != row_.end()) {
    std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(it->second) * dim_);
    return;
  }
  row_.emplace(id, static_cast<std::uint32_t>(data_.size() / dim_));
  data_.insert(data_.end(), v.begin(), v.end());
  ++version_;
}

Status EmbeddingMatrix::sync(store::Db& db, const std::vector<std::int64_t>& usable_ids) {
  std::vector<std::int64_t> missing;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto id : usable_ids)
      if (!row_.count(id) && !odd_.count(id)) missing.push_back(id);
    if (data_.empty() && dim_ == 0) data_.reserve(0);
  }
  if (missing.empty()) return {};
  auto rows = db.get_embeddings_by_ids(missing);
  if (!rows) return Err(rows.error());
  {
    // One allocation for the whole first load.
    std::lock_guard<std::mutex> g(m_);
    if (!rows->empty() && data_.empty()) {
      dim_ = dim_ ? dim_ : rows->front().second.size();
      data_.reserve(rows->size() * dim_);
      row_.reserve(rows->size());
    }
  }
  for (const auto& [id, v] : *rows) put(id, v);
  return {};
}

std::size_t EmbeddingMatrix::rows() const {
  std::lock_guard<std::mutex> g(m_);
  return row_.size() + odd_.size();
}
std::size_t EmbeddingMatrix::dim() const {
  std::lock_guard<std::mutex> g(m_);
  return dim_;
}
std::size_t EmbeddingMatrix::memory_bytes() const {
  std::lock_guard<std::mutex> g(m_);
  std::size_t odd = 0;
  for (const auto& [id, v] : odd_) odd += v.capacity() * sizeof(float) + 64;
  // Hash nodes: key, value, next pointer and cached hash, plus the bucket.
  return data_.capacity() * sizeof(float) + row_.size() * 32 + row_.bucket_count() * 8 + odd;
}

std::vector<std::pair<std::int64_t, float>> EmbeddingMatrix::top(
    const std::vector<std::int64_t>& ids, const std::vector<float>& q, std::size_t limit) const {
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::lock_guard<std::mutex> g(m_);
  const std::size_t n = ids.size();
  if (last_version_ != version_ || last_ids_ != ids) {
    last_rows_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = row_.find(ids[i]);
      last_rows_[i] = it == row_.end() ? kNone : it->second;
    }
    last_ids_ = ids;
    last_version_ = version_;
  }
  const std::vector<std::uint32_t>& rows = last_rows_;
  std::vector<float> score(n, 0.0f);
  std::vector<char> kept(n, 0);
  const float* qp = q.data();
  const std::size_t d = q.size();
  const bool matrix_fits = d == dim_ && d > 0;

  // Each score is its own sum in index order (so results match a plain loop
  // bit for bit); eight rows at a time keep eight independent sums going.
  auto score_range = [&](std::size_t lo, std::size_t hi) {
    std::size_t batch[8];
    int nb = 0;
    auto flush = [&] {
      const float* p[8];
      for (int j = 0; j < 8; ++j) p[j] = data_.data() + static_cast<std::size_t>(rows[batch[j < nb ? j : 0]]) * d;
      const float *__restrict p0 = p[0], *__restrict p1 = p[1], *__restrict p2 = p[2], *__restrict p3 = p[3];
      const float *__restrict p4 = p[4], *__restrict p5 = p[5], *__restrict p6 = p[6], *__restrict p7 = p[7];
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
      for (std::size_t k = 0; k < d; ++k) {
        const float qk = qp[k];
        s0 += p0[k] * qk;
        s1 += p1[k] * qk;
        s2 += p2[k] * qk;
        s3 += p3[k] * qk;
        s4 += p4[k] * qk;
        s5 += p5[k] * qk;
        s6 += p6[k] * qk;
        s7 += p7[k] * qk;
      }
      const float s[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
      for (int j = 0; j < nb; ++j) {
        score[batch[j]] = s[j];
        kept[batch[j]] = 1;
      }
      nb = 0;
    };
    for (std::size_t i = lo; i < hi; ++i) {
      if (matrix_fits && rows[i] != kNone) {
        batch[nb++] = i;
        if (nb == 8) flush();
        continue;
      }
      auto o = odd_.find(ids[i]);
      if (o == odd_.end() || o->second.size() != d) continue;
      float sum = 0.0f;
      for (std::size_t k = 0; k < d; ++k) sum += o->second[k] * qp[k];
      score[i] = sum;
      kept[i] = 1;
    }
    if (nb) flush();
  };
  const std::size_t threads =
      std::min<std::size_t>(std::max<unsigned>(1, std::thread::hardware_concurrency()), n / 4096 + 1);
  if (threads <= 1) {
    score_range(0, n);
  } else {
    std::vector<std::thread> pool;
    const std::size_t step = (n + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t lo = t * step, hi = std::min(n, lo + step);
      if (lo < hi) pool.emplace_back(score_range, lo, hi);
    }
    for (auto& th : pool) th.join();
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) order.push_back(static_cast<std::uint32_t>(i));
  // Highest first; equal scores keep the order read; NaN scores last.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    const float sa = score[a], sb = score[b];
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;
    if (!na && sa != sb) return sa > sb;
    return a < b;
  };
  const std::size_t k = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
  std::vector<std::pair<std::int64_t, float>> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.emplace_back(ids[order[i]], score[order[i]]);
  return out;
}

std::shared_ptr<EmbeddingMatrix> matrix_for(const std::shared_ptr<store::Db>& db) {
  static std::mutex m;
  static std::map<const store::Db*, std::pair<std::weak_ptr<store::Db>, std::shared_ptr<EmbeddingMatrix>>> all;
  std::lock_guard<std::mutex> g(m);
  for (auto it = all.begin(); it != all.end();) {
    if (it->second.first.expired()) it = all.erase(it); else ++it;
  }
  auto& e = all[db.get()];
  if (!e.second) e = {db, std::make_shared<EmbeddingMatrix>()};
  return e.second;
}

Result<std::vector<store::FileRecord>, AppError> semantic_search(const std::shared_ptr<store::Db>& db,
                                                             const AIEngine& engine,
                                                             const std::string& query) {
  auto q = engine.embed_text(query);
  if (!q) return Err(AppError::Search("text embedding failed: " + q.error().to_string()));
  auto ids = db->get_usable_embedding_ids();
  if (!ids) return Err(AppError::Database(ids.error()));
  auto matrix = matrix_for(db);
  if (auto s = matrix->sync(*db, *ids); !s) return Err(AppError::Database(s.error()));
  auto best = matrix->top(*ids, *q, kSemanticLimit);
  std::vector<std::int64_t> chosen;
  std::unordered_map<std::int64_t, float> score;
  for (const auto& [id, s] : best) {
    chosen.push_back(id);
    score.emplace(id, s);
  }
  auto records = db->get_files_by_ids(chosen);
  if (!records) return Err(AppError::Database(records.error()));
  for (auto& r : *records) r.score = score[r.id];
  return std::move(*records);
}

MockSkill::MockSkill() {
  synonyms_ = {
      {"风景", {"landscape", "mountain", "scenery"}},
      {"猫", {"cat"}},
      {"狗", {"dog"}},
      {"人像", {"portrait", "people"}},
      {"夜景", {"night"}},
      {"海", {"sea", "ocean", "beach"}},
      {"landscape", {"landscape"}},
      {"cat", {"cat"}},
  };
}

Result<std::vector<store::FileRecord>> MockSkill::search(store::Db& db, const std::string& query) const {
  const std::string q = base::lower_full(base::trim_unicode(query));
  if (q.empty()) return db.get_photos(std::nullopt);
  std::vector<std::string> terms;
  if (auto it = synonyms_.find(q); it != synonyms_.end()) terms = it->second;
  terms.push_back(q);
  std::vector<store::FileRecord> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : terms) {
    auto found = db.search_files(t);
    if (!found) return Err(found.error());
    for (auto& r : *found)
      if (seen.insert(r.path).second) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kavo::ai
