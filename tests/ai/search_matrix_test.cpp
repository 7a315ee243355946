// The embedding matrix against the plain way of scoring: one sum per stored
// vector in index order, a stable sort by score, the first `limit` kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "ai/search.h"

namespace kavo::ai {
namespace {

using Scored = std::vector<std::pair<std::int64_t, float>>;

Scored reference(const std::map<std::int64_t, std::vector<float>>& stored, const std::vector<std::int64_t>& ids,
                 const std::vector<float>& q, std::size_t limit) {
  Scored out;
  for (auto id : ids) {
    auto it = stored.find(id);
    if (it == stored.end() || it->second.size() != q.size()) continue;
    float s = 0.0f;
    for (std::size_t k = 0; k < q.size(); ++k) s += it->second[k] * q[k];
    out.emplace_back(id, s);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool na = std::isnan(a.second), nb = std::isnan(b.second);
    if (na != nb) return nb;
    return !na && a.second > b.second;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

void expect_same_bits(const Scored& got, const Scored& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].first, want[i].first) << "at " << i;
    ASSERT_EQ(std::memcmp(&got[i].second, &want[i].second, sizeof(float)), 0)
        << "at " << i << ": " << got[i].second << " vs " << want[i].second;
  }
}

// Sizes around the block and chunk boundaries, ids in shuffled order with
// some missing, one listed twice, equal vectors (ties), a NaN vector and
// vectors of another length.
TEST(EmbeddingMatrix, TopMatchesPlainScoringBitForBit) {
  constexpr std::size_t kDim = 768;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (std::size_t n : {1u, 15u, 17u, 1500u, 5003u}) {
    SCOPED_TRACE(n);
    EmbeddingMatrix m;
    std::map<std::int64_t, std::vector<float>> stored;
    std::vector<std::int64_t> ids;
    for (std::size_t r = 0; r < n; ++r) {
      const std::int64_t id = static_cast<std::int64_t>(r * 3 + 2);
      std::vector<float> v(kDim);
      if (r % 97 == 5 && r > 0) {
        v = stored.begin()->second;  // a tie with the first row
      } else {
        for (auto& x : v) x = normal(rng);
      }
      if (r == 11) v[3] = std::numeric_limits<float>::quiet_NaN();
      if (r % 401 == 7) v.resize(kDim / 2);  // another model's length
      m.put(id, v);
      stored[id] = v;
      ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    if (n > 20) {
      ids.erase(ids.begin() + 3);  // a usable id fewer
      ids.push_back(ids[5]);       // listed twice
      ids.push_back(999999);       // not held
    }
    std::vector<float> q(kDim);
    for (auto& x : q) x = normal(rng);
    for (std::size_t limit : {std::size_t(500), std::size_t(0), std::size_t(3), n + 10}) {
      SCOPED_TRACE(limit);
      expect_same_bits(m.top(ids, q, limit), reference(stored, ids, q, limit));
    }
    // The shorter vectors alone answer a query of their length.
    std::vector<float> half(q.begin(), q.begin() + kDim / 2);
    expect_same_bits(m.top(ids, half, 500), reference(stored, ids, half, 500));
    // Rows added after a query count in the next one.
    for (int extra = 0; extra < 40; ++extra) {
      const std::int64_t id = 1000000 + extra;
      std::vector<float> v(kDim);
      for (auto& x : v) x = normal(rng);
      m.put(id, v);
      stored[id] = v;
      ids.push_back(id);
    }
    expect_same_bits(m.top(ids, q, 500), reference(stored, ids, q, 500));
  }
}

// Many threads asking at once each get the full, correct answer.
TEST(EmbeddingMatrix, ConcurrentQueriesAgree) {
  constexpr std::size_t kDim = 64, kRows = 20000;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  EmbeddingMatrix m;
  std::map<std::int64_t, std::vector<float>> stored;
  std::vector<std::int64_t> ids;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = normal(rng);
    m.put(static_cast<std::int64_t>(r), v);
    stored[static_cast<std::int64_t>(r)] = v;
    ids.push_back(static_cast<std::int64_t>(r));
  }
  std::vector<std::vector<float>> queries(6, std::vector<float>(kDim));
  for (auto& q : queries)
    for (auto& x : q) x = normal(rng);
  std::vector<Scored> got(queries.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < queries.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[t] = m.top(ids, queries[t], 500);
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < queries.size(); ++t) expect_same_bits(got[t], reference(stored, ids, queries[t], 500));
}

}  // namespace
}  // namespace kavo::ai
