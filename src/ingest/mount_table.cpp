/*
 * Parses the text of /proc/self/mountinfo into an ordered set and finds what differs from the set
 * of the read before. open() takes the first snapshot; changed() reads again, compares and keeps
 * the new one, so a change is reported once. Both read through the one descriptor the object owns.
 */
#include "ingest/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace kavo::ingest {

namespace {

// The kernel writes ' ', '\t', '\n' and '\\' in a path as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + std::ptrdiff_t(i) + 1, s.begin() + std::ptrdiff_t(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::set<Mount> parse_mounts(std::string_view text) {
  std::set<Mount> mounts;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // id parent major:minor root mount-point ...
    const long id = std::strtol(std::string(line.substr(0, line.find(' '))).c_str(), nullptr, 10);
    // Four fields are dropped: "36 35 98:0 / /mnt rw" leaves "/mnt rw". A shorter line ends up
    // empty and adds no mount.
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t sp = line.find(' ');
      line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    }
    const std::string_view point = line.substr(0, line.find(' '));
    if (!point.empty()) mounts.insert({id, unescape(point)});
  }
  return mounts;
}

Result<MountTable> MountTable::open() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("/proc/self/mountinfo: {}", std::strerror(errno)));
  // From here `t` owns the descriptor, so a failed first read closes it on return.
  MountTable t(fd);
  auto mounts = t.read_mounts();
  if (!mounts.ok()) return Err(mounts.error());
  t.mounts_ = std::move(*mounts);
  return t;
}

MountTable::~MountTable() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::set<Mount>> MountTable::read_mounts() {
  // Read whole from the start: that also clears the flag for the next poll.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Err(fmt::format("mountinfo: {}", std::strerror(errno)));
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("mountinfo: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  return parse_mounts(text);
}

std::vector<std::string> MountTable::changed() {
  auto now = read_mounts();
  // The old snapshot stays after a failed read, so the next good one still shows the difference.
  if (!now.ok()) return {};
  std::vector<Mount> diff;
  // Needs both ranges sorted, as sets are. A remount under a new id differs twice, {40, /mnt} and
  // {52, /mnt}; `points` makes that one path.
  std::set_symmetric_difference(mounts_.begin(), mounts_.end(), now->begin(), now->end(), std::back_inserter(diff));
  mounts_ = std::move(*now);
  std::set<std::string> points;
  for (auto& m : diff) points.insert(std::move(m.point));
  return {points.begin(), points.end()};
}

}  // namespace kavo::ingest
