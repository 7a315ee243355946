// Loading a real-sized tokenizer.json (the Gemma 3 file, about 33 MB, installed
// by scripts/setup) and encoding 1,000 search queries with it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/tokenizer/tokenizer.h"

namespace {

// Takes the build directory from KAVO_BUILD_DIR, or the working directory when that is unset. It
// only builds the path; a missing file shows up in the code that reads it.
std::filesystem::path gemma_file() {
  const char* build = std::getenv("KAVO_BUILD_DIR");
  std::filesystem::path dir = build ? std::filesystem::path(build) : std::filesystem::current_path();
  return dir / "node" / "node_modules" / "@lenml" / "tokenizer-gemma3" / "models" / "tokenizer.json";
}

// A file that cannot be opened gives an empty string, which BM_LoadTokenizerJson takes as missing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is read once before the timed loop, so the figure covers parsing alone.
void BM_LoadTokenizerJson(benchmark::State& state) {
  std::string text = read_file(gemma_file());
  if (text.empty()) {
    state.SkipWithError("tokenizer.json missing: run scripts/setup and start from the build directory");
    return;
  }
  for (auto _ : state) {
    auto t = kavo::ai::tokenizer::Tokenizer::from_json_text(text);
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
  // Total bytes over all rounds, from which the library derives the parse rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadTokenizerJson)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with reading the file, as the engine loads it.
void BM_LoadTokenizerFile(benchmark::State& state) {
  // Each round reads the file again, so the gap to BM_LoadTokenizerJson is roughly the cost of
  // reading.
  for (auto _ : state) {
    auto t = kavo::ai::tokenizer::Tokenizer::from_file(gemma_file());
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadTokenizerFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 distinct queries of the kind typed into the search box.
std::vector<std::string> queries() {
  const char* subjects[] = {"dog", "cat", "sunset", "mountain lake", "birthday cake", "red car", "東京の夜景",
                            "강아지", "family at the beach", "snow-covered forest"};
  const char* extras[] = {"", " at night", " in the rain", " with friends", " close-up", " from above",
                          " in black and white", " 2019", " near the river", " with a red umbrella"};
  const char* prefixes[] = {"a photo of ", "", "pictures of my ", "A ", "blurry ", "old ", "happy ",
                            "two ", "the ", "my favourite "};
  std::vector<std::string> out;
  // 10 prefixes x 10 subjects x 10 extras make 1,000 texts, from "a photo of dog" onwards; the
  // empty prefix and extra give the bare "dog".
  for (const char* p : prefixes)
    for (const char* s : subjects)
      for (const char* e : extras) out.push_back(std::string(p) + s + e);
  return out;
}

// Loading and building the queries stay untimed. One round encodes the whole set, so 50 ms a round
// means 50 µs a query.
void BM_Encode1000Queries(benchmark::State& state) {
  auto t = kavo::ai::tokenizer::Tokenizer::from_file(gemma_file());
  if (!t) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  auto qs = queries();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& q : qs) {
      auto e = t->encode(q, true);
      n += e->ids.size();
    }
    // Using the summed id count keeps the encoding from being optimised away.
    benchmark::DoNotOptimize(n);
  }
  state.counters["queries"] = static_cast<double>(qs.size());
}
BENCHMARK(BM_Encode1000Queries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
