// The Duplicates view: groups of photos with byte-identical thumbnails.
#include "app/commands/commands.h"

#include "app/app_state.h"
#include "ingest/duplicates.h"
#include "runtime/blocking.h"
#include "runtime/shared_run.h"
#include "store/db.h"

namespace kavo::app {

namespace fs = std::filesystem;

using Groups = Result<std::vector<std::vector<store::FileRecord>>>;

Result<Json> find_duplicates(const State& s, const std::optional<ingest::DupScope>& scope) {
  // A pass reads every thumbnail in scope: calls for the same library and
  // scope that come while one runs take its answer instead of a pass each.
  // Never destroyed: a call may still run while the process exits.
  static auto& shared = *new runtime::SharedRun<Groups>;
  auto db = s->db;
  fs::path data_dir = s->data_dir;
  std::string key = data_dir.string();
  if (scope) key += '\0' + std::to_string(scope->folder_id) + '\0' + scope->path;
  KAVO_TRY_ASSIGN(const auto groups, shared.run(key, [&] {
    return runtime::run_blocking([db, data_dir, scope] { return ingest::find_duplicates(*db, data_dir, scope); });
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
