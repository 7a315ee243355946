// Resident memory across repeated engine loads that fail, as the retries of
// a library without usable model files make them: an hour of retries every
// 30 s is 120 loads; this makes KAVO_BENCH_LOADS of each kind (default
// 2,000) and prints the resident set after the first 20 (the anchor: what
// the runtime keeps once), its change at every tenth of the run, and the
// growth per load over the second half (a leak's slope). Kinds: no model directory; empty files; files of
// garbage; a valid vision model beside a missing text model (a session is
// built and then dropped); the full engine loaded and dropped.
//
// usage: engine_load_bench [rounds]       (default 3 rounds of every kind)
// The generated models come from the AI tests' generator (python3 with onnx).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ai/engine.h"
#include "ai/support/ai_env.h"
#include "base/log.h"
#include "runtime/memory.h"

namespace {
namespace fs = std::filesystem;
using namespace kavo;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Kind {
  const char* name;
  fs::path dir;
  bool loads;  // the load is meant to succeed
};

}  // namespace

int main(int argc, char** argv) {
  runtime::configure_allocator();  // as the process entries do
  base::set_log_max_level(base::LogLevel::Error);  // every failed load warns twice
  test::use_build_onnxruntime();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const char* n_env = std::getenv("KAVO_BENCH_LOADS");
  const int loads = std::max(40, n_env && *n_env ? std::atoi(n_env) : 2000);  // tenths of at least 4
  const int anchor_at = 20;

  fs::path root = fs::temp_directory_path() / ("kavo-engine-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::vector<Kind> kinds;
  kinds.push_back({"missing dir", root / "none", false});
  fs::create_directories(root / "empty");
  for (const char* f : {ai::kVisionModelFile, ai::kTextModelFile, ai::kTokenizerFile}) write_file(root / "empty" / f, "");
  kinds.push_back({"empty files", root / "empty", false});
  fs::create_directories(root / "garbage");
  for (const char* f : {ai::kVisionModelFile, ai::kTextModelFile, ai::kTokenizerFile})
    write_file(root / "garbage" / f, std::string(64 * 1024, '\x5a'));
  kinds.push_back({"garbage files", root / "garbage", false});
  fs::path half = test::model_dir(root / "half", "vision_f16", "text_2in");
  fs::remove(half / ai::kTextModelFile);
  kinds.push_back({"vision only", half, false});
  kinds.push_back({"full engine", test::model_dir(root / "full", "vision_f16", "text_2in"), true});

  std::printf("%d loads per kind and round; resident set in KiB\n", loads);
  for (int r = 0; r < rounds; ++r) {
    for (const Kind& k : kinds) {
      long anchor = 0;
      std::vector<long> marks;
      int wrong = 0;
      const double cpu0 = cpu_seconds();
      for (int i = 1; i <= loads; ++i) {
        auto e = ai::AIEngine::load(k.dir, "cpu");
        if (e.ok() != k.loads) ++wrong;
        if (i == anchor_at) {
          malloc_trim(0);
          anchor = rss_kib();
        }
        if (i % (loads / 10) == 0) {
          malloc_trim(0);  // free memory is not a leak: count what is held
          marks.push_back(rss_kib());
        }
      }
      const double cpu = cpu_seconds() - cpu0;
      std::printf("round %d  %-13s  anchor %7ld  ", r + 1, k.name, anchor);
      for (long m : marks) std::printf(" %+6ld", m - anchor);
      // The second half's slope: what a leak adds per load once warm.
      const long mid = marks[marks.size() / 2 - 1];
      std::printf("   second half %+.2f KiB/load   %.2f ms CPU/load%s\n",
                  double(marks.back() - mid) / double(loads / 2), 1000.0 * cpu / loads,
                  wrong ? "   (unexpected outcome!)" : "");
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
