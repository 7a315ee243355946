#include "ingest/not_photos.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/thread_annotations.h"

namespace kavo::ingest {

namespace {

struct PrivateDir {
  std::string path;  // without a trailing '/'
  std::string name;  // its last component
};

base::Mutex g_lock;
std::shared_ptr<const std::vector<PrivateDir>> g_dirs GUARDED_BY(g_lock) = std::make_shared<std::vector<PrivateDir>>();

std::shared_ptr<const std::vector<PrivateDir>> private_dirs() {
  base::MutexLock g(g_lock);
  return g_dirs;
}

// ".Trash" and ".Trash-<digits>", the trash folders desktops make at the top
// of a disk (the user's own under the data home is one of the private dirs).
bool is_trash_name(std::string_view name) {
  constexpr std::string_view kTrash = ".Trash";
  if (name.substr(0, kTrash.size()) != kTrash) return false;
  if (name.size() == kTrash.size()) return true;
  std::string_view rest = name.substr(kTrash.size());
  return rest.size() > 1 && rest[0] == '-' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_dir(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

void set_private_dirs(std::vector<std::string> dirs) {
  auto out = std::make_shared<std::vector<PrivateDir>>();
  for (auto& d : dirs) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    auto slash = d.rfind('/');
    if (d.empty() || slash == std::string::npos || slash + 1 == d.size()) continue;
    out->push_back({d, d.substr(slash + 1)});
  }
  base::MutexLock g(g_lock);
  g_dirs = std::move(out);
}

bool is_not_photos(const std::string& parent, std::string_view name, bool is_dir) {
  if (!is_dir) return name.size() > 2 && name.substr(0, 2) == "._";
  if (is_trash_name(name)) return true;
  // Only a directory named like one of them costs a look at the disk; the
  // identity catches the same directory reached through a link or a mount.
  for (const auto& d : *private_dirs()) {
    if (d.name != name) continue;
    std::string path = parent;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (path == d.path || same_dir(path, d.path)) return true;
  }
  return false;
}

}  // namespace kavo::ingest
