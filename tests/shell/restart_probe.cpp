// Records its arguments, one line per start, and restarts itself once.
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/restart.h"

int main(int argc, char** argv) {
  const char* log = std::getenv("KAVO_RESTART_LOG");
  if (!log) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "|";
  std::ofstream(log, std::ios::app) << line << "\n";
  std::ifstream in(log);
  int starts = 0;
  for (std::string l; std::getline(in, l);) ++starts;
  if (starts == 1) kavo::app::restart_process(kavo::app::own_arguments());
  return 3;
}
