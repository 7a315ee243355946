#include "ingest/folder_tree.h"

#include "ingest/not_photos.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/page_path.h"
#include "base/unicode_text.h"
#include "store/db.h"
#include "store/storage_key.h"
#include "media/thumbnail.h"

namespace kavo::ingest {

void to_json(Json& j, const FolderNode& n) {
  j = Json::object();
  j["name"] = base::to_page_path(n.name);
  j["path"] = base::to_page_path(n.path);
  j["root_id"] = n.root_id;
  j["count"] = n.count;
  Json kids = Json::array();
  for (const auto& c : n.children) {
    Json k;
    to_json(k, c);
    kids.push_back(std::move(k));
  }
  j["children"] = std::move(kids);
}

namespace {
// One '/' between a directory and a name, also below a root written with a
// trailing '/', as the scanner joins its paths.
std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

std::vector<FolderNode> scan_dir_tree(const std::string& path, unsigned depth, std::int64_t root_id) {
  std::vector<FolderNode> out;
  if (depth > 11) return out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // Hidden folders and what is never scanned (the trash, KAVO's own) are no
    // place to browse.
    if (e->d_name[0] == '.' || is_not_photos(path, e->d_name, true)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string p = join(path, e->d_name);
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& raw : names) {
    FolderNode n;
    n.name = raw;
    std::string child = join(path, raw);
    n.path = child;
    n.root_id = root_id;
    n.children = scan_dir_tree(child, depth + 1, root_id);
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FolderNode& a, const FolderNode& b) { return a.name < b.name; });
  return out;
}

namespace {
// `sorted` holds the keys in byte order: the keys below a prefix are one
// range. Letter case counts, as it does on disk: `Trip` is not `trip`.
void fill_sorted(FolderNode& node, const std::vector<std::string>& sorted) {
  std::string prefix = store::normalize_storage_path(node.path) + "/";
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  auto hi = std::partition_point(lo, sorted.end(), [&](const std::string& k) {
    return k.compare(0, prefix.size(), prefix) == 0;
  });
  node.count = std::uint64_t(hi - lo);
  for (auto& c : node.children) fill_sorted(c, sorted);
}
}  // namespace

void fill_leaf_counts(FolderNode& node, const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  fill_sorted(node, sorted);
}

}  // namespace kavo::ingest
