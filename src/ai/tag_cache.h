// The tag cache: the text embedding of every enabled custom tag.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

namespace kavo::ai {

struct TagVec {
  std::string name;
  std::vector<float> embedding;  // L2-normalised
  float threshold = 0.0f;
};

struct TagCache {
  std::shared_mutex lock;
  std::vector<TagVec> tags;
};

}  // namespace kavo::ai
