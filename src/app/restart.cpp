#include "app/restart.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log.h"

extern char** environ;

namespace kavo::app {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

void restart_process(const std::vector<std::string>& args) {
  // Resolve the executable now: once this process is gone /proc/self names
  // the child.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    base::log_error("kavo", "restart failed: {}", std::strerror(errno));
    std::fflush(nullptr);
    _exit(1);
  }
  exe[n] = '\0';
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(exe);
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), environ);
  std::fflush(nullptr);
  if (rc != 0) {
    base::log_error("kavo", "restart failed: {}", std::strerror(rc));
    _exit(1);
  }
  // The web view's helper processes and the runtime's threads go with us;
  // no static destructors run under threads that still use them.
  _exit(0);
}

}  // namespace kavo::app
