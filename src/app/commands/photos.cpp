// The photo grid and preview: thumbnails.
#include "app/commands/commands.h"

#include "app/app_state.h"
#include "media/thumbnail.h"
#include "runtime/blocking.h"

namespace kavo::app {

namespace fs = std::filesystem;

Result<Json> get_thumbnail(const State& s, const std::string& path) {
  fs::path data_dir = s->data_dir;
  KAVO_TRY_ASSIGN(auto thumb,
                  runtime::run_blocking([data_dir, path] { return media::get_thumbnail_for(data_dir, path); }));
  return Json(std::move(thumb));
}

}  // namespace kavo::app
