/*
 * Keeps one in-memory file for the whole process, empties it on each call and writes the input at
 * explicit offsets, continuing after short writes.
 */
#include "fuzz_check.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kavo::fuzz {

std::string as_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("kavo-fuzz-input", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, off_t(at));
    FUZZ_CHECK(n > 0);
    at += std::size_t(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace kavo::fuzz
