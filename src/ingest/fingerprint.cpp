/*
 * Identifies a file by its size and a hash of its two ends, taking the type check, the size and
 * both reads from one descriptor, so a path replaced meanwhile cannot mix two files.
 */
#include "ingest/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace kavo::ingest {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads [at, at + n) whole; false on an error or a file cut short meanwhile.
bool read_at(int fd, std::int64_t at, std::size_t n, char* out) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, off_t(at + std::int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += std::size_t(r);
  }
  return true;
}

}  // namespace

Result<Fingerprint> fingerprint_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return Err(std::string(std::strerror(errno)));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Err(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
  const std::int64_t size = st.st_size;
  const std::int64_t head = std::min(size, kFingerprintSpan);
  // The tail starts no earlier than the head ends, so the two never overlap: at 100 KiB it is the
  // 36 KiB from 64 on, at 200 KiB the 64 KiB from 136 on, and up to 64 KiB it is empty.
  const std::int64_t tail_at = std::max(head, size - kFingerprintSpan);
  std::vector<char> buf(std::size_t(head + (size - tail_at)));
  if (!read_at(f.fd, 0, std::size_t(head), buf.data()) ||
      !read_at(f.fd, tail_at, std::size_t(size - tail_at), buf.data() + head))
    return Err(std::string("file changed while read"));
  Fingerprint out;
  out.size = size;
  out.mtime = st.st_mtim.tv_sec;
  out.bytes_read = std::int64_t(buf.size());
  // The size in front keeps apart files of different lengths whose hashed ends are the same.
  out.text = std::to_string(size) + ":" +
             base::to_hex(base::sha256({std::string_view(buf.data(), buf.size())}), 16);
  return out;
}

}  // namespace kavo::ingest
