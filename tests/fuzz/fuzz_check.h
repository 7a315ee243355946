// What the fuzz targets share: a check that aborts (so that libFuzzer and
// the replay both report the input), and the input as a file for the readers
// that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

namespace kavo::fuzz {

// The bytes as the content of one in-memory file (memfd), rewritten for each
// input; the answer is a path that opens it (/proc/self/fd/N). Nothing is
// left on disk, and a crash leaves no temporary file behind.
std::string as_file(const std::uint8_t* data, std::size_t size);

}  // namespace kavo::fuzz
