// Restart of the program: its own executable started again with the same
// arguments, then this process ends with exit code 0.
#pragma once

#include <string>
#include <vector>

namespace kavo::app {

// The arguments this process was started with (argv[0] first), read from
// /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> own_arguments();

// Starts /proc/self/exe with `args` (argv[0] first) as a new process, then
// ends this one with exit code 0. When the start fails, logs the error and
// ends with exit code 1. The restart_app command calls it on the main
// thread; other threads end with the process.
[[noreturn]] void restart_process(const std::vector<std::string>& args);

}  // namespace kavo::app
