// Reading ImageMagick's own decode of a file, the reference the decoders'
// pixels are checked against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavo::test {

struct Picture {
  int width = 0, height = 0, depth = 0;
  std::vector<std::uint8_t> samples;
  int at(int x, int y, int c) const { return samples[(std::size_t(y) * width + x) * depth + c]; }
};

// Reads the PAM files ImageMagick writes (8-bit samples); no samples when
// the file is cut.
Picture read_pam(const std::filesystem::path& p);

// Runs a shell command; `err` receives the command and its standard error.
bool run(const std::string& cmd, std::string* err);

// Whether ImageMagick's convert is installed.
bool have_convert();

}  // namespace kavo::test
