#include "app/folder_choice.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kavo::app {
namespace {

namespace fs = std::filesystem;

bool at_or_below(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), pi = p.begin();
  for (; r != root.end(); ++r, ++pi) {
    if (r->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *r) return false;
  }
  return true;
}

// The kernel's file systems by their statfs magic (devtmpfs reports tmpfs's,
// so it is told by the mount table below).
bool kernel_magic(long type) {
  switch (static_cast<unsigned long>(type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether the mount holding device `dev` is a kernel file system by the
// mount table's type (devtmpfs above all).
bool kernel_mount(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [tags] - type source ...
    std::istringstream f(line);
    std::string id, parent, majmin;
    f >> id >> parent >> majmin;
    unsigned maj = 0, min = 0;
    if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2 || makedev(maj, min) != dev) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    for (const char* k : {"proc", "sysfs", "devtmpfs", "cgroup", "cgroup2", "debugfs", "tracefs", "securityfs",
                          "devpts", "bpf", "pstore", "mqueue", "configfs", "fusectl", "hugetlbfs"})
      if (type == k) return true;
  }
  return false;
}

bool same_device(const fs::path& p, const char* other) {
  struct stat a, b;
  return ::stat(p.c_str(), &a) == 0 && ::stat(other, &b) == 0 && a.st_dev == b.st_dev;
}

}  // namespace

std::optional<Reason> folder_refusal(const fs::path& path, const std::vector<fs::path>& own_dirs) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;  // the caller's own checks answer for a path that cannot be read
  if (real == "/") return Reason::FolderIsRoot;
  for (const char* sys : {"/proc", "/sys", "/dev"})
    if (at_or_below(real, sys)) return Reason::FolderIsSystem;
  // /run is the system's tmpfs; a disk mounted under it (/run/media/...) is
  // a device of its own and stays allowed.
  if (at_or_below(real, "/run") && same_device(real, "/run")) return Reason::FolderIsSystem;
  struct statfs sf;
  if (::statfs(real.c_str(), &sf) == 0 && kernel_magic(static_cast<long>(sf.f_type))) return Reason::FolderIsSystem;
  struct stat st;
  if (::stat(real.c_str(), &st) == 0 && kernel_mount(st.st_dev)) return Reason::FolderIsSystem;
  for (const auto& own : own_dirs) {
    if (own.empty()) continue;
    const fs::path own_real = fs::weakly_canonical(own, ec);
    if (!ec && at_or_below(real, own_real)) return Reason::FolderIsKavo;
    if (at_or_below(fs::absolute(path, ec).lexically_normal(), own.lexically_normal())) return Reason::FolderIsKavo;
  }
  return std::nullopt;
}

}  // namespace kavo::app
