// The photo grid and preview: thumbnails.
#include "app/commands/commands.h"

#include "app/app_state.h"
#include "app/asset_scope.h"
#include "base/page_path.h"
#include "media/thumbnail.h"
#include "runtime/blocking.h"

namespace kavo::app {

namespace fs = std::filesystem;

Result<Json> get_thumbnail(const State& s, const std::string& path) {
  fs::path data_dir = s->data_dir;
  KAVO_TRY_ASSIGN(auto thumb, runtime::run_blocking([s, data_dir, path]() -> Result<std::string> {
    // Resolving reads the disk. The thumbnail is named after the resolved
    // path (media::thumbnail_path), as the prewarm's are.
    KAVO_TRY_ASSIGN(const fs::path file, file_in_scope(*s, path));
    // A file of the cache is a thumbnail already: served as it is, never
    // thumbnailed again (which would grow the cache without bound).
    std::error_code ec;
    const fs::path cache = fs::canonical(media::thumbnail_dir(data_dir), ec);
    if (!ec && file.parent_path() == cache) return file.string();
    return media::get_thumbnail_for(data_dir, path);
  }));
  return Json(base::to_page_path(thumb));
}

}  // namespace kavo::app
