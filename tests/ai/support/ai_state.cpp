/*
 * Builds the world the AI tests share: an application state over a new database in a temporary
 * directory, with a task queue and empty slots for engine and tags. The constructor leaves the
 * engine out, so tests can also cover its absence; load_engine() adds it. Set-up errors throw.
 */
#include "ai/support/ai_state.h"

#include <stdexcept>

#include "ai/support/ai_env.h"
#include "store/storage_key.h"

namespace kavo::test {
namespace fs = std::filesystem;

AIWorld::AIWorld(std::size_t capacity) {
  use_build_onnxruntime();
  auto db = store::Db::open(tmp.path() / "db.sqlite");
  if (!db) throw std::runtime_error(db.error());
  state->db = *db;
  state->data_dir = tmp.path();
  state->model_dir = tmp.path() / "models";
  // A small capacity lets a test fill the queue and see sends refused.
  auto [tx, r] = runtime::channel<ai::AITask>(capacity);
  state->ai_tx = std::move(tx);
  rx = std::move(r);
  state->ai_control = std::make_shared<ai::AIControl>();
  state->engine = std::make_shared<ai::EngineSlot>();
  state->tag_cache = std::make_shared<ai::TagCache>();
  state->model_status = std::make_shared<ai::ModelStatusSlot>();
  state->synonym_search = ai::SynonymSearch::create();
  fs::create_directories(tmp.path() / "photos");
  folder = *state->db->add_folder((tmp.path() / "photos").string());
}

void AIWorld::load_engine(const std::string& vision, const std::string& text) {
  model_dir(state->model_dir, vision, text);
  auto r = ai::AIEngine::load(state->model_dir, "cpu");
  if (!r) throw std::runtime_error(r.error().to_string());
  // Loading happens before the lock is taken, which is held only while the engine is put in its
  // slot.
  base::MutexLock g(state->engine->lock);
  state->engine->engine = r->first;
}

fs::path AIWorld::photo_path(const std::string& name) const { return tmp.path() / "photos" / name; }

std::int64_t AIWorld::add_file(const std::string& name) {
  const std::string p = photo_path(name).string();
  // One row goes in, so one id comes back. The trailing 1s are fixed values, not read from a file.
  auto r = state->db->upsert_files(folder, {{store::normalize_storage_path(p), p, name, 1, 1}});
  if (r.error) throw std::runtime_error(*r.error);
  return r.ids.at(0);
}

void AIWorld::store_embedding(std::int64_t id, const std::vector<float>& v) {
  // The state is set only if the embedding was stored.
  if (!state->db->update_embedding(id, v).ok() || !state->db->set_ai_processed(id, 3).ok())
    throw std::runtime_error("store_embedding");
}

}  // namespace kavo::test
