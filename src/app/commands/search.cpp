// The search box: semantic and tag search, and file-name search.
#include "app/commands/commands.h"

#include "ai/engine.h"
#include "ai/search.h"
#include "app/app_state.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "store/db.h"

namespace kavo::app {

Result<Json> search(const State& s, const std::string& query, const std::string& mode) {
  base::log_info("kavo", "search query={} mode={}", query, mode);
  if (mode == "semantic") {
    base::MutexLock g(s->engine->lock);
    if (!s->engine->engine) return Err("AI engine not ready (models not locked)");
    auto r = ai::semantic_search(*s->db, s->search_matrix, *s->engine->engine, query);
    if (!r) return Err(r.error().to_string());
    return Json(*r);
  }
  if (mode == "tag") {
    auto r = s->db->tag_search(query);
    if (!r) return Err("database error: " + r.error());
    return Json(*r);
  }
  return Err("unknown search mode: " + mode);
}

Result<JsonText> search_files(const State& s, const std::string& query) {
  base::log_info("kavo", "search_files query={}", query);
  KAVO_TRY_ASSIGN(const auto found, s->synonym_search->search(*s->db, query));
  // Written straight into the answer's text: a term that matches most of a
  // large library answers every record, and a tree of them first cost about
  // as much again as reading them.
  JsonText out;
  base::JsonWriter w(out.text);
  w.begin_array();
  for (const auto& r : found) store::write_json(w, r);
  w.end_array();
  return out;
}

}  // namespace kavo::app
