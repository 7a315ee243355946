// A complete AppState over a fresh library in a temporary directory, built
// as the setup hook builds it but without starting any task.
#pragma once

#include <memory>

#include "store/db.h"
#include "app/app_state.h"
#include "support/temp_dir.h"

namespace kavo::test {

struct TestState {
  TempDir dir;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  ai::AIReceiver ai_rx;

  TestState() {
    auto db = store::Db::open(dir.path() / "db.sqlite");
    if (db) state->db = std::move(*db);
    auto queue = runtime::channel<ai::AITask>(ai::kAiQueueCapacity);
    state->data_dir = dir.path();
    state->model_dir = dir.path() / "models";
    state->ai_tx = std::move(queue.first);
    ai_rx = std::move(queue.second);
    state->ai_control = std::make_shared<ai::AIControl>();
    state->engine = std::make_shared<ai::EngineSlot>();
    state->tag_cache = std::make_shared<ai::TagCache>();
    state->model_status = std::make_shared<ai::ModelStatusSlot>();
    state->watcher = std::make_shared<ingest::WatcherSlot>();
    state->reject_running = std::make_shared<std::atomic<bool>>(false);
  }
  store::Db& db() { return *state->db; }
};

}  // namespace kavo::test
