// kavo-test-host as a child process of a test, on a home directory of the
// test's own (HOME and both XDG directories under it), on any free port.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace kavo::test {

class HostProcess {
 public:
  // `file_size_limit` (bytes, 0: none): writes past it fail, as on a full disk.
  HostProcess(const std::filesystem::path& home, std::vector<std::string> extra = {}, rlim_t file_size_limit = 0) {
    const char* exe = std::getenv("KAVO_TEST_HOST");
    if (!exe) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      if (file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
        rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<std::string> args{exe, "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[256] = {0};
    if (out_ && std::fgets(line, sizeof line, out_)) first_line_ = line;
    auto pos = first_line_.rfind(':');
    if (first_line_.rfind("listening on http://127.0.0.1:", 0) == 0 && pos != std::string::npos)
      port_ = std::atoi(first_line_.c_str() + pos + 1);
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when the child did not end within the time.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int code = -1;
    (void)wait_until([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      exited_ = true;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, "the host to exit", limit);
    return code;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_line_;
  int port_ = 0;
  bool exited_ = false;
};

}  // namespace kavo::test
