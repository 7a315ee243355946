// Digest throughput of update::sha256_hex (the duplicate finder hashes every
// candidate with it) and the dispatcher's own cost per call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>

#include "app/app_handle.h"
#include "app/dispatcher.h"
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
    app::dispatch_command(nullptr, app, "add_tags_to_files", args, [](Result<Json> r) { benchmark::DoNotOptimize(r); });
}
BENCHMARK(BM_DispatchDecode);

}  // namespace
}  // namespace kavo

BENCHMARK_MAIN();
