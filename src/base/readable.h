// Whether a file can be opened for reading now. Tells a photo that is away
// (missing, unreadable, its disk gone) from one whose content is bad.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kavo::base {

// Any thread.
inline bool can_open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kavo::base
