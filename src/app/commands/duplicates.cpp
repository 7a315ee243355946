// The Duplicates view: groups of photos with byte-identical thumbnails.
#include "app/commands/commands.h"

#include "app/app_state.h"
#include "ingest/duplicates.h"
#include "runtime/blocking.h"
#include "store/db.h"

namespace kavo::app {

namespace fs = std::filesystem;

Result<Json> find_duplicates(const State& s, const std::optional<ingest::DupScope>& scope) {
  auto db = s->db;
  fs::path data_dir = s->data_dir;
  KAVO_TRY_ASSIGN(const auto groups, runtime::run_blocking([db, data_dir, scope] {
    return ingest::find_duplicates(*db, data_dir, scope);
  }));
  Json out = Json::array();
  for (const auto& g : groups) {
    Json group = Json::array();
    for (const auto& rec : g) {
      Json j;
      store::to_json(j, rec);
      group.push_back(std::move(j));
    }
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace kavo::app
