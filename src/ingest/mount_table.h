// The process's mount table (/proc/self/mountinfo) and its changes. inotify
// says nothing of a file system mounted on a directory below a watch; the
// kernel flags the open mountinfo file instead (POLLPRI | POLLERR) whenever
// the table changes, and the mount points that came or went are found by
// reading it again.
//
// Owned and used by one thread (the inotify watch thread); not shared.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kavo::ingest {

// One line of mountinfo: the mount's id (new at every mount, so a disk
// mounted again where it was is a change) and its mount point (the
// kernel's octal escapes of space, tab, newline and backslash undone).
struct Mount {
  long id = 0;
  std::string point;
  auto operator<=>(const Mount&) const = default;
};
std::set<Mount> parse_mounts(std::string_view mountinfo);

class MountTable {
 public:
  // Fails with the system's text when mountinfo cannot be opened or read.
  static Result<MountTable> open();
  MountTable(MountTable&& o) noexcept : fd_(o.fd_), mounts_(std::move(o.mounts_)) { o.fd_ = -1; }
  MountTable& operator=(MountTable&&) = delete;
  MountTable(const MountTable&) = delete;
  ~MountTable();

  // For poll() with events POLLPRI (POLLERR comes with it on a change).
  int fd() const { return fd_; }
  // After the fd was flagged: the mount points mounted or unmounted since
  // the last read (one mounted and gone again meanwhile is not seen). Empty
  // when the table cannot be read.
  std::vector<std::string> changed();

 private:
  explicit MountTable(int fd) : fd_(fd) {}
  Result<std::set<Mount>> read_mounts();
  int fd_ = -1;
  std::set<Mount> mounts_;
};

}  // namespace kavo::ingest
