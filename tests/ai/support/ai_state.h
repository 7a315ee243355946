// A full AppState over a real store and the generated models, for the AI
// queue, tag-cache and search tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/engine.h"
#include "ai/search.h"
#include "store/db.h"
#include "app/app_state.h"
#include "support/temp_dir.h"

namespace kavo::test {

struct AIWorld {
  TempDir tmp;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  ai::AIReceiver rx;
  std::int64_t folder = 0;

  explicit AIWorld(std::size_t queue_capacity = ai::kAiQueueCapacity);
  // Loads an engine from the generated models into the slot.
  void load_engine(const std::string& vision = "vision_f32", const std::string& text = "text_2in");
  // A library file at <tmp>/photos/<name> (the file itself is not written).
  std::int64_t add_file(const std::string& name);
  // Stores an embedding and marks the file done, as the AI queue would.
  void store_embedding(std::int64_t id, const std::vector<float>& v);
  std::filesystem::path photo_path(const std::string& name) const;
};

}  // namespace kavo::test
