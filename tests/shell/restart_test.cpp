/*
 * Spawns the probe program with a log path in its environment, waits for it to exit, then polls
 * the log until the restarted copy has added its own line. The two lines must be equal, which
 * shows that the arguments survive the restart.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Restart, StartsItselfAgainWithTheSameArgumentsAndExitsZero) {
  kavo::test::TempDir tmp;
  auto log = tmp.path() / "starts.txt";
  std::string env_log = "KAVO_RESTART_LOG=" + log.string();
  std::vector<std::string> args = {KAVO_RESTART_PROBE, "a b", "", "c\xc3\xa9"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The vectors hold bare pointers, so env_log and args must outlive the spawn. The child gets
  // this one variable and nothing else.
  std::vector<char*> envp = {env_log.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KAVO_RESTART_PROBE, nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The probe returns 3 if restart_process comes back, so 0 means that the call itself ended the
  // first process.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The second start is not our child: wait for its line.
  ASSERT_TRUE(kavo::test::wait_until([&] { return lines_of(log).size() >= 2; }, "the second start's line"));
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"a b||c\xc3\xa9|", "a b||c\xc3\xa9|"}));
}

}  // namespace
