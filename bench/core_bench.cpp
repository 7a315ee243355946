// Digest throughput of update::sha256_hex (the duplicate finder hashes every
// candidate with it), the dispatcher's own cost per call, base::parse_json
// against the library's parse alone (its anchor), and an object of many keys
// against an array of as many values (the anchor of linear time).
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "base/json_parse.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace kavo {
namespace {

void BM_Sha256Hex(benchmark::State& state) {
  test::TempDir dir;
  auto size = static_cast<std::size_t>(state.range(0));
  {
    std::ofstream out(dir.path() / "f", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::size_t done = 0; done < size; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
  for (auto _ : state) benchmark::DoNotOptimize(update::sha256_hex(dir.path() / "f"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256Hex)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

class NullApp : public app::AppHandle {
 public:
  void emit(const std::string&, const Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() override { return std::nullopt; }
  Status build_main_window(const std::string&) override { return {}; }
  std::optional<std::string> gl_renderer() override { return std::nullopt; }
  [[noreturn]] void restart() override { std::abort(); }
};

// A sync call that decodes a list and stops at validation: lookup, decoding
// and the answer, without the store.
void BM_DispatchDecode(benchmark::State& state) {
  NullApp app;
  Json args = {{"fileIds", Json::array()}, {"tags", {"a", "b", "c"}}};
  for (auto _ : state)
    app::dispatch_command(nullptr, app, "add_tags_to_files", args, [](Result<app::Answer> r) { benchmark::DoNotOptimize(r); });
}
BENCHMARK(BM_DispatchDecode);

// A bridge message as the page sends it: a small one (arg 0) or a batch edit
// of 2,000 ids with tags holding brackets and quotes (arg 1).
std::string bridge_body(bool batch) {
  Json args = {{"fileId", 7}, {"tags", {"sea", "sky"}}};
  if (batch) {
    Json ids = Json::array();
    for (int i = 0; i < 2000; ++i) ids.push_back(100000 + i);
    args = {{"fileIds", ids}, {"tags", {"[draft]", "say \"{hi}\"", "été"}}};
  }
  return Json{{"op", "invoke"}, {"cmd", batch ? "add_tags_to_files" : "update_tags"}, {"args", args}}.dump();
}

void BM_JsonParseUnbounded(benchmark::State& state) {
  const std::string body = bridge_body(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParseUnbounded)->Arg(0)->Arg(1);

void BM_JsonParseBounded(benchmark::State& state) {
  const std::string body = bridge_body(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParseBounded)->Arg(0)->Arg(1);

// An object of n keys ("k0": 0, ...) or an array of the same n values.
std::string many(std::int64_t n, bool object) {
  std::string out(1, object ? '{' : '[');
  for (std::int64_t i = 0; i < n; ++i) {
    if (i) out += ',';
    if (object) out += "\"k" + std::to_string(i) + "\":";
    out += std::to_string(i);
  }
  out += object ? '}' : ']';
  return out;
}

void BM_JsonParseArrayValues(benchmark::State& state) {
  const std::string body = many(state.range(0), false);
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(body));
}
BENCHMARK(BM_JsonParseArrayValues)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_JsonParseObjectKeys(benchmark::State& state) {
  const std::string body = many(state.range(0), true);
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(body));
}
BENCHMARK(BM_JsonParseObjectKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The library's own tree builder for the ordered type: a linear search per key.
void BM_JsonParseObjectKeysLibrary(benchmark::State& state) {
  const std::string body = many(state.range(0), true);
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body, nullptr, false));
}
BENCHMARK(BM_JsonParseObjectKeysLibrary)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
