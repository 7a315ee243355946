/*
 * Loads a PAM image into a Picture, and runs shell commands for the tests, collecting their
 * standard error through a temporary file.
 */
#include "ingest/support/magick.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "ingest/support/fixtures.h"

namespace fs = std::filesystem;

namespace kavo::test {

Picture read_pam(const fs::path& p) {
  std::istringstream in(read_bytes(p));
  Picture pic;
  std::string key;
  while (in >> key && key != "ENDHDR") {
    if (key == "WIDTH") in >> pic.width;
    else if (key == "HEIGHT") in >> pic.height;
    else if (key == "DEPTH") in >> pic.depth;
    else in.ignore(1 << 10, '\n');
  }
  // Eats the newline that ends the header; left in, it would become the first sample and shift the
  // rest by one byte.
  in.get();
  pic.samples.resize(std::size_t(pic.width) * pic.height * pic.depth);
  in.read(reinterpret_cast<char*>(pic.samples.data()), std::streamsize(pic.samples.size()));
  if (!in) pic.samples.clear();
  return pic;
}

bool run(const std::string& cmd, std::string* err) {
  // The process id keeps test processes running side by side from sharing a log.
  const fs::path log = fs::temp_directory_path() / ("kavo-magick-" + std::to_string(::getpid()) + ".err");
  int rc = std::system((cmd + " 2>" + log.string()).c_str());
  *err = cmd + ": " + read_bytes(log);
  fs::remove(log);
  return rc == 0;
}

bool have_convert() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

}  // namespace kavo::test
