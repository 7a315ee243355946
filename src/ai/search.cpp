#include "ai/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "ai/engine.h"
#include "base/unicode_text.h"
#include "store/db.h"
#include "base/log.h"
#include "ai/engine_slot.h"
#include "runtime/runtime.h"

namespace kavo::ai {

namespace {

constexpr std::size_t kLanes = EmbeddingMatrix::kLanes;
constexpr std::uint32_t kNoPos = UINT32_MAX;
constexpr std::size_t kChunkBlocks = 64;  // 1024 rows: the unit of work of one thread

// Blocks of kLanes rows that hold `rows` rows.
constexpr std::size_t blocks_for(std::size_t rows) { return (rows + kLanes - 1) / kLanes; }

typedef float Lanes __attribute__((vector_size(EmbeddingMatrix::kLanes * sizeof(float))));

// out[row] = the sum of e[k] * q[k] added in index order, for the rows of
// blocks [b0, b1). Each lane carries one row's own sum, so every instruction
// set below gives the bits of a plain loop (this file is built without
// contraction into fused multiply-adds).
__attribute__((target_clones("avx512f", "avx2", "default"))) void score_blocks(
    const float* data, const float* q, std::size_t d, std::size_t b0, std::size_t b1, float* out) {
  for (std::size_t b = b0; b < b1; ++b) {
    const float* p = data + b * d * kLanes;
    Lanes acc = {};
    for (std::size_t k = 0; k < d; ++k) {
      Lanes x;
      std::memcpy(&x, p + k * kLanes, sizeof x);
      acc += x * q[k];
    }
    std::memcpy(out + b * kLanes, &acc, sizeof acc);
  }
}

struct Cand {
  float score;
  std::uint32_t pos;  // index in the id list
};

// Highest first; equal scores keep the order read; NaN scores last.
bool before(const Cand& a, const Cand& b) {
  const bool na = std::isnan(a.score), nb = std::isnan(b.score);
  if (na != nb) return nb;
  if (!na && a.score != b.score) return a.score > b.score;
  return a.pos < b.pos;
}

// The first `limit` candidates offered, by `before`; the last of them on top.
struct Best {
  std::vector<Cand> heap;
  std::size_t limit = 0;
  explicit Best(std::size_t l) : limit(l) { heap.reserve(l); }
  void offer(Cand c) {
    if (heap.size() < limit) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (limit && before(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
};

// One query's scoring, shared by the calling thread and its helpers on the
// blocking pool. Threads take chunks of blocks until none is left, keep their
// own best candidates and hand them in at the end.
struct ScoreJob {
  // Constant while any thread takes part; the memory belongs to the matrix,
  // whose lock the calling thread holds until `active` is back to 0.
  const float* data = nullptr;
  const float* q = nullptr;
  std::size_t d = 0;
  std::size_t blocks = 0;
  std::size_t rows = 0;
  std::size_t chunks = 0;
  const std::uint32_t* pos_of_row = nullptr;
  float* row_score = nullptr;  // each chunk's rows written by one thread
  std::size_t limit = 0;

  std::atomic<std::size_t> next{0};
  base::Mutex m;
  base::CondVar cv;
  std::size_t active GUARDED_BY(m) = 0;
  bool closed GUARDED_BY(m) = false;      // no thread may join any more
  std::vector<Cand> found GUARDED_BY(m);  // reserved for every thread, so appending never allocates
};

void take_part(ScoreJob& j, Best& best) {
  {
    base::MutexLock g(j.m);
    if (j.closed) return;
    ++j.active;
  }
  for (;;) {
    const std::size_t c = j.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= j.chunks) break;
    const std::size_t b0 = c * kChunkBlocks, b1 = std::min(b0 + kChunkBlocks, j.blocks);
    score_blocks(j.data, j.q, j.d, b0, b1, j.row_score);
    const std::size_t r1 = std::min(b1 * kLanes, j.rows);
    for (std::size_t r = b0 * kLanes; r < r1; ++r)
      if (j.pos_of_row[r] != kNoPos) best.offer({j.row_score[r], j.pos_of_row[r]});
  }
  {
    base::MutexLock g(j.m);
    j.found.insert(j.found.end(), best.heap.begin(), best.heap.end());
    --j.active;
  }
  j.cv.notify_all();
}

}  // namespace

void EmbeddingMatrix::ensure_rows(std::size_t rows) {
  const std::size_t need = blocks_for(rows) * kLanes * dim_;
  if (data_.size() < need) data_.resize(need, 0.0f);
}

void EmbeddingMatrix::reserve(std::size_t rows, std::size_t dim) {
  base::MutexLock g(m_);
  if (dim_ == 0) dim_ = dim;
  if (dim == dim_) data_.reserve(blocks_for(rows) * kLanes * dim);
  row_.reserve(rows);
}

void EmbeddingMatrix::put(std::int64_t id, const std::vector<float>& v) {
  base::MutexLock g(m_);
  if (dim_ == 0 && !v.empty() && count_ == 0) dim_ = v.size();
  if (v.size() != dim_ || v.empty()) {
    odd_[id] = v;
    ++version_;
    return;
  }
  odd_.erase(id);
  std::uint32_t r;
  if (auto it = row_.find(id); it != row_.end()) {
    r = it->second;
  } else {
    ensure_rows(count_ + 1);
    r = static_cast<std::uint32_t>(count_++);
    row_.emplace(id, r);
    ++version_;
  }
  float* p = data_.data() + r / kLanes * kLanes * dim_ + r % kLanes;
  for (std::size_t k = 0; k < dim_; ++k) p[k * kLanes] = v[k];
}

Status EmbeddingMatrix::sync(store::Db& db, const std::vector<std::int64_t>& usable_ids) {
  std::vector<std::int64_t> missing;
  {
    base::MutexLock g(m_);
    for (auto id : usable_ids)
      if (!row_.count(id) && !odd_.count(id)) missing.push_back(id);
  }
  if (missing.empty()) return {};
  KAVO_TRY_ASSIGN(const auto rows, db.get_embeddings_by_ids(missing));
  {
    // One allocation for the whole first load.
    base::MutexLock g(m_);
    if (!rows.empty() && count_ == 0) {
      dim_ = dim_ ? dim_ : rows.front().second.size();
      data_.reserve(blocks_for(rows.size()) * kLanes * dim_);
      row_.reserve(rows.size());
    }
  }
  for (const auto& [id, v] : rows) put(id, v);
  return {};
}

std::size_t EmbeddingMatrix::rows() const {
  base::MutexLock g(m_);
  return row_.size() + odd_.size();
}
std::size_t EmbeddingMatrix::dim() const {
  base::MutexLock g(m_);
  return dim_;
}
std::size_t EmbeddingMatrix::memory_bytes() const {
  base::MutexLock g(m_);
  std::size_t odd = 0;
  for (const auto& [id, v] : odd_) odd += v.capacity() * sizeof(float) + 64;
  // Hash nodes: key, value, next pointer and cached hash, plus the bucket.
  return data_.capacity() * sizeof(float) + row_.size() * 32 + row_.bucket_count() * 8 + odd;
}

std::vector<std::pair<std::int64_t, float>> EmbeddingMatrix::top(
    const std::vector<std::int64_t>& ids, const std::vector<float>& q, std::size_t limit) const {
  base::MutexLock g(m_);
  const std::size_t n = ids.size();
  if (last_version_ != version_ || last_ids_ != ids) {
    pos_of_row_.assign(count_, kNoPos);
    extra_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto it = row_.find(ids[i]);
      const std::uint32_t r = it == row_.end() ? kNone : it->second;
      if (r != kNone && pos_of_row_[r] == kNoPos)
        pos_of_row_[r] = static_cast<std::uint32_t>(i);
      else
        extra_.emplace_back(static_cast<std::uint32_t>(i), r);
    }
    last_ids_ = ids;
    last_version_ = version_;
  }
  const float* qp = q.data();
  const std::size_t d = q.size();
  auto odd_score = [&](std::size_t i, std::vector<Cand>& into) REQUIRES(m_) {
    auto o = odd_.find(ids[i]);
    if (o == odd_.end() || o->second.size() != d) return;
    float sum = 0.0f;
    for (std::size_t k = 0; k < d; ++k) sum += o->second[k] * qp[k];
    into.push_back({sum, static_cast<std::uint32_t>(i)});
  };

  std::vector<Cand> cands;
  if (d != dim_ || d == 0) {
    // No matrix row has the query's length: only other lengths can score.
    for (std::size_t i = 0; i < n; ++i) odd_score(i, cands);
  } else if (limit > 0) {
    const std::size_t blocks = blocks_for(count_);
    row_score_.resize(blocks * kLanes);
    auto job = std::make_shared<ScoreJob>();
    job->data = data_.data();
    job->q = qp;
    job->d = d;
    job->blocks = blocks;
    job->rows = count_;
    job->chunks = (blocks + kChunkBlocks - 1) / kChunkBlocks;
    job->pos_of_row = pos_of_row_.data();
    job->row_score = row_score_.data();
    job->limit = std::min(limit, count_);
    const std::size_t helpers = job->chunks > 1 ? std::min(runtime::worker_count() - 1, job->chunks - 1) : 0;
    {
      base::MutexLock jg(job->m);
      job->found.reserve((helpers + 1) * job->limit);
    }
    Best mine(job->limit);
    for (std::size_t h = 0; h < helpers; ++h) {
      try {
        runtime::spawn_blocking_job([job] {
          try {
            Best best(job->limit);
            take_part(*job, best);
          } catch (const std::bad_alloc&) {
            // This helper stays out; the others and the caller do its share.
          }
        });
      } catch (...) {
        break;  // fewer helpers
      }
    }
    take_part(*job, mine);
    {
      base::MutexLock jg(job->m);
      while (job->active != 0) job->cv.wait(job->m);
      job->closed = true;  // a helper that starts from now on leaves at once
      cands = std::move(job->found);
    }
    for (const auto& [i, r] : extra_) {
      if (r != kNone)
        cands.push_back({row_score_[r], i});  // an id listed twice
      else
        odd_score(i, cands);
    }
  }
  const std::size_t k = std::min(limit, cands.size());
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(), before);
  std::vector<std::pair<std::int64_t, float>> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.emplace_back(ids[cands[i].pos], cands[i].score);
  return out;
}

Result<std::vector<store::FileRecord>, AppError> semantic_search(store::Db& db, EmbeddingMatrix& matrix,
                                                             const AIEngine& engine,
                                                             const std::string& query) {
  auto q = engine.embed_text(query);
  if (!q) return Err(AppError::Search("text embedding failed: " + q.error().to_string()));
  auto ids = db.get_usable_embedding_ids();
  if (!ids) return Err(AppError::Database(ids.error()));
  if (auto s = matrix.sync(db, *ids); !s) return Err(AppError::Database(s.error()));
  auto best = matrix.top(*ids, *q, kSemanticLimit);
  std::vector<std::int64_t> chosen;
  std::unordered_map<std::int64_t, float> score;
  for (const auto& [id, s] : best) {
    chosen.push_back(id);
    score.emplace(id, s);
  }
  auto records = db.get_files_by_ids(chosen);
  if (!records) return Err(AppError::Database(records.error()));
  for (auto& r : *records) r.score = score[r.id];
  return std::move(*records);
}

SynonymSearch::SynonymSearch() {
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

Result<std::vector<store::FileRecord>> SynonymSearch::search(store::Db& db, const std::string& query) const {
  const std::string q = base::lower_full(base::trim_unicode(query));
  if (q.empty()) return db.get_photos(std::nullopt);
  std::vector<std::string> terms;
  if (auto it = synonyms_.find(q); it != synonyms_.end()) terms = it->second;
  terms.push_back(q);
  std::vector<store::FileRecord> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : terms) {
    KAVO_TRY_ASSIGN(auto found, db.search_files(t));
    for (auto& r : found)
      if (seen.insert(r.path).second) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kavo::ai
