#include "store/storage_key.h"

#include "base/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavo::store {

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
      abs.assign(path);
    } else {
      abs = cwd;
      if (abs.back() != '/') abs.push_back('/');
      abs.append(path);
    }
  }
  // Only the text form: invalid UTF-8 (possible in the current directory)
  // becomes U+FFFD. Letter case stays: Linux tells Photos from photos.
  std::string key = base::lossy_utf8(abs);
  for (char& c : key)
    if (c == '\\') c = '/';
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace kavo::store
