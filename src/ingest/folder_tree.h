// The folder tree of the side panel: library folders and their directories
// on disk, each with the number of library files below it. The
// get_folder_tree command builds it on a worker; the functions share
// nothing, so any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kavo::ingest {

// `name` and `path` are the bytes on disk; to_json writes them in the page
// form of base/page_path.h.
struct FolderNode {
  std::string name;
  std::string path;
  std::int64_t root_id = 0;
  std::uint64_t count = 0;
  std::vector<FolderNode> children;
};

void to_json(Json& j, const FolderNode& n);

// Subdirectories of `path` (no links, no dot-names) down to 12 levels, by name.
std::vector<FolderNode> scan_dir_tree(const std::string& path, unsigned depth, std::int64_t root_id);
// Sets `count` of the node and everything below from the storage keys of
// the files below the folder, letter case kept.
void fill_leaf_counts(FolderNode& node, const std::vector<std::string>& keys);

}  // namespace kavo::ingest
