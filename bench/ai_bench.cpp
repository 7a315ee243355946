// Semantic search over the in-memory matrix against a plain loop and against
// a BLAS matrix-vector product with a top-500 selection, its memory, and the
// vision encoder's image preprocessing.
//
//   build/ai_bench --benchmark_filter='Semantic.*/100000' --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>

#include "media/image_input.h"
#include "ai/search.h"

namespace {
using kavo::ai::EmbeddingMatrix;
constexpr std::size_t kDim = 768;

struct Library {
  std::vector<float> raw;  // the same vectors, for the plain loop
  std::vector<std::int64_t> ids;
  EmbeddingMatrix matrix;
  std::vector<float> query;
};

Library& library(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Library>> all;
  auto& lib = all[n];
  if (lib) return *lib;
  all.clear();  // one size in memory at a time
  auto& fresh = all[n];
  fresh = std::make_unique<Library>();
  Library& l = *fresh;
  std::mt19937 rng(42);
  std::normal_distribution<float> d;
  l.raw.resize(n * kDim);
  for (auto& x : l.raw) x = d(rng);
  for (std::size_t r = 0; r < n; ++r) {
    float* v = l.raw.data() + r * kDim;
    float s = 0;
    for (std::size_t k = 0; k < kDim; ++k) s += v[k] * v[k];
    s = std::sqrt(s);
    for (std::size_t k = 0; k < kDim; ++k) v[k] /= s;
  }
  l.matrix.reserve(n, kDim);
  std::vector<float> row(kDim);
  for (std::size_t r = 0; r < n; ++r) {
    l.ids.push_back(static_cast<std::int64_t>(r * 2 + 1));  // ids are not dense
    std::copy(l.raw.begin() + r * kDim, l.raw.begin() + (r + 1) * kDim, row.begin());
    l.matrix.put(l.ids.back(), row);
  }
  l.query.assign(l.raw.begin(), l.raw.begin() + kDim);
  return l;
}

void BM_SemanticMatrix(benchmark::State& state) {
  Library& l = library(static_cast<std::size_t>(state.range(0)));
  l.matrix.top(l.ids, l.query, 500);  // the first query after a load maps ids to rows
  for (auto _ : state) benchmark::DoNotOptimize(l.matrix.top(l.ids, l.query, 500));
  const double raw = static_cast<double>(l.ids.size()) * kDim * sizeof(float);
  state.counters["memory_vs_raw"] = static_cast<double>(l.matrix.memory_bytes()) / raw;
}

// The plain way: one dot product per stored vector, a stable sort, 500 kept.
void BM_SemanticBruteForce(benchmark::State& state) {
  Library& l = library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<std::int64_t, float>> scored;
    scored.reserve(l.ids.size());
    for (std::size_t r = 0; r < l.ids.size(); ++r) {
      const float* v = l.raw.data() + r * kDim;
      float s = 0;
      for (std::size_t k = 0; k < kDim; ++k) s += v[k] * l.query[k];
      scored.emplace_back(l.ids[r], s);
    }
    std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.second > b.second; });
    scored.resize(std::min<std::size_t>(500, scored.size()));
    benchmark::DoNotOptimize(scored);
  }
}

// The yardstick: y = A q by BLAS at all cores over the same row-major
// vectors, then the best 500 by (score desc, index asc), as the product orders.
void BM_SemanticCblas(benchmark::State& state) {
  Library& l = library(static_cast<std::size_t>(state.range(0)));
  const std::size_t n = l.ids.size();
  std::vector<float> y(n);
  std::vector<std::uint32_t> order(n);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(kDim), 1.0f,
                l.raw.data(), static_cast<blasint>(kDim), l.query.data(), 1, 0.0f, y.data(), 1);
    std::iota(order.begin(), order.end(), 0u);
    auto before = [&](std::uint32_t a, std::uint32_t b) { return y[a] != y[b] ? y[a] > y[b] : a < b; };
    const std::size_t k = std::min<std::size_t>(500, n);
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), before);
    std::vector<std::pair<std::int64_t, float>> best;
    best.reserve(k);
    for (std::size_t i = 0; i < k; ++i) best.emplace_back(l.ids[order[i]], y[order[i]]);
    benchmark::DoNotOptimize(best);
  }
  state.counters["threads"] = openblas_get_num_threads();
}

BENCHMARK(BM_SemanticMatrix)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SemanticCblas)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SemanticBruteForce)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 24-megapixel JPEG with noisy content, made once.
const std::filesystem::path& photo_24mp() {
  static std::filesystem::path p;
  if (!p.empty()) return p;
  VIPS_INIT("kavo-bench");
  p = std::filesystem::temp_directory_path() / "kavo-bench-24mp-v2.jpg";
  VipsImage *noise = nullptr, *grad = nullptr, *sum = nullptr, *rgb = nullptr, *u8 = nullptr;
  vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 12.0, nullptr);
  vips_xyz(&grad, 6000, 4000, nullptr);
  VipsImage* parts[3];
  vips_extract_band(grad, &parts[0], 0, nullptr);
  vips_extract_band(grad, &parts[1], 1, nullptr);
  VipsImage *a = nullptr, *b = nullptr;
  vips_linear1(parts[0], &a, 255.0 / 6000, 0, nullptr);
  vips_linear1(parts[1], &b, 255.0 / 4000, 0, nullptr);
  VipsImage* bands[3] = {noise, a, b};
  vips_bandjoin(bands, &sum, 3, nullptr);
  vips_cast_uchar(sum, &u8, nullptr);
  vips_copy(u8, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  vips_jpegsave(rgb, p.c_str(), "Q", 90, nullptr);
  for (VipsImage* im : {noise, grad, parts[0], parts[1], a, b, sum, u8, rgb}) g_object_unref(im);
  return p;
}

double process_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The process's CPU per iteration: libvips decodes on a worker thread of its
// own, which the benchmark's own CPU column misses.
struct ProcessCpu {
  benchmark::State& state;
  double start = process_cpu_seconds();
  ~ProcessCpu() {
    state.counters["cpu_ms"] = (process_cpu_seconds() - start) * 1e3 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  }
};

// Compare the three side by side:
//   build/ai_bench --benchmark_filter='24MP' --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
void BM_ImageTensor24MP(benchmark::State& state) {
  const auto& p = photo_24mp();
  vips_concurrency_set(1);  // one thread
  ProcessCpu cpu{state};
  for (auto _ : state) {
    auto t = kavo::media::image_tensor(p);
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
}
void BM_Decode24MP(benchmark::State& state) {
  const auto& p = photo_24mp();
  vips_concurrency_set(1);
  int w = 0;
  ProcessCpu cpu{state};
  for (auto _ : state) {
    auto r = kavo::media::decode_rgb8(p);
    w = r ? r->width : -1;
    benchmark::DoNotOptimize(r);
  }
  state.counters["decoded_width"] = w;
}
// The yardstick of both: the library's own JPEG loader at the same 1/8
// shrink, its pixels written to memory.
void BM_ShrinkOnLoad24MP(benchmark::State& state) {
  const auto& p = photo_24mp();
  vips_concurrency_set(1);
  int w = 0;
  ProcessCpu cpu{state};
  for (auto _ : state) {
    VipsImage* img = nullptr;
    if (vips_jpegload(p.c_str(), &img, "shrink", 8, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)) {
      state.SkipWithError("jpegload failed");
      break;
    }
    std::size_t len = 0;
    void* mem = vips_image_write_to_memory(img, &len);
    w = vips_image_get_width(img);
    benchmark::DoNotOptimize(mem);
    g_free(mem);
    g_object_unref(img);
  }
  state.counters["decoded_width"] = w;
}
double stat_min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double stat_max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
BENCHMARK(BM_ShrinkOnLoad24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", stat_min)->ComputeStatistics("max", stat_max);
BENCHMARK(BM_Decode24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", stat_min)->ComputeStatistics("max", stat_max);
BENCHMARK(BM_ImageTensor24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", stat_min)->ComputeStatistics("max", stat_max);

}  // namespace

BENCHMARK_MAIN();
