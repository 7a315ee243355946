// Digest throughput of update::sha256_hex (the duplicate finder hashes every
// candidate with it), the dispatcher's own cost per call, and the depth
// check of base::parse_json against the library's parse alone (its anchor).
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

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
