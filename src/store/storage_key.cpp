/*
 * Builds the text form of a path by putting the current directory before a relative one and
 * dropping trailing slashes, and tests containment on such text. Symbolic links, "." and ".." are
 * left as they stand.
 */
#include "store/storage_key.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavo::store {

bool path_at_or_below(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  // The size test comes first and keeps the index in range. With root "/a", "/a/b" has '/' at
  // index 2 and passes, while "/ab" has 'b' there and fails.
  return path.size() == root.size() || path[root.size()] == '/' || (!root.empty() && root.back() == '/');
}

namespace {

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string normalize_storage_path(std::string_view path) {
  std::string abs;
  if (!path.empty() && path.front() == '/') {
    abs.assign(path);
  } else {
    std::string cwd = current_dir();
    if (cwd.empty()) {
      // With no current directory to prefix, the path stays relative.
      abs.assign(path);
    } else {
      abs = cwd;
      if (abs.back() != '/') abs.push_back('/');
      abs.append(path);
    }
  }
  while (!abs.empty() && abs.back() == '/') abs.pop_back();
  return abs;
}

}  // namespace kavo::store
