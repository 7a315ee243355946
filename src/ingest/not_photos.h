// What lies under a library folder but holds no photo of the user: the
// desktop trash (".Trash", ".Trash-<uid>" at any depth, and the trash of the
// data home), AppleDouble companion files ("._*") and KAVO's own data and
// cache directories. The scanner's walk and the watcher both ask here, so
// neither lists nor watches them. Other hidden folders are photos' folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavo::ingest {

// Sets KAVO's own directories and the data home's trash, as absolute paths
// (a directory need not exist yet: it is also matched by identity when it
// does). Setup calls it once before the first scan; any thread may call it.
// Until then only the name rules apply.
void set_private_dirs(std::vector<std::string> dirs);

// Whether the entry `name` in directory `parent` is left out: a directory
// (`is_dir`) of the trash or of KAVO's own, or an AppleDouble file. `parent`
// is the path as the walk has it (no trailing '/'). Any thread.
bool is_not_photos(const std::string& parent, std::string_view name, bool is_dir);

}  // namespace kavo::ingest
