// The allocator settings of the process entries give freed memory back: a
// burst of many threads' small blocks leaves little resident once trimmed.
// Arenas are made once per process, so the burst runs in a fresh process
// (this binary again) that sets the allocator up first, as main() does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {
using namespace kavo;

constexpr const char* kOutVar = "KAVO_MEMORY_TEST_OUT";

long rss_anon_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// The child: 16 threads hold 960 KiB each in 4,000-byte blocks at the same
// time (so each may get an arena of its own), free them and end; then the
// trim. Writes how much the anonymous resident memory grew, in KiB.
TEST(FreedMemoryChild, BurstThenTrim) {
  const char* out = std::getenv(kOutVar);
  if (!out) GTEST_SKIP() << "run by FreedMemory only";
  runtime::configure_allocator();
  const long before = rss_anon_kb();
  constexpr int kThreads = 16;
  constexpr std::size_t kBlock = 4000, kBlocks = 960 * 1024 / kBlock;
  std::barrier all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<void*> blocks(kBlocks);
      for (auto& b : blocks) std::memset(b = std::malloc(kBlock), 1, kBlock);
      all_hold.arrive_and_wait();
      for (void* b : blocks) std::free(b);
    });
  for (auto& t : threads) t.join();
  runtime::release_free_memory();
  std::ofstream(out) << rss_anon_kb() - before;
}

TEST(FreedMemory, ManyThreadsBurstLeavesLittleResident) {
#if defined(KAVO_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
  test::TempDir dir;
  const std::string out = (dir.path() / "grown_kb").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kOutVar, out.c_str(), 1);
    ::execl("/proc/self/exe", "memory", "--gtest_filter=FreedMemoryChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  long grown_kb = -1;
  std::ifstream(out) >> grown_kb;
  ASSERT_GE(grown_kb, -1024) << "no figure from the child";
  // 15 MiB were in use at once; an arena per thread kept ~14 MiB of it.
  EXPECT_LT(grown_kb, 4 * 1024) << "KiB still resident after the trim";
}

// A cache's release runs with the trim once a burst of work is over.
TEST(QuietRelease, RunsWithTheQuietTrim) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  runtime::on_quiet_release([runs] { runs->fetch_add(1); });
  runtime::release_free_memory_soon();
  EXPECT_TRUE(test::wait_until([&] { return runs->load() > 0; }, "the release after the quiet"));
}

}  // namespace
