// The JSON reader for text from outside the process, against the library's
// own parser: the same documents accepted up to the nesting limit, the same
// trees built (repeated keys: first place, last value), nothing deeper than
// the limit, and for page requests no more keys than their bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "fuzz_check.h"

namespace {

using kavo::base::Json;

// Nesting of arrays and objects, walked without recursion.
int depth_of(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const Json& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

std::size_t keys_of(const Json& root) {
  std::size_t n = 0;
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_object()) n += j->size();
    if (j->is_structured())
      for (const Json& child : *j) todo.push_back(&child);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = kavo::base::parse_json(text);
  const Json theirs = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (ours.ok()) {
    FUZZ_CHECK(depth_of(*ours) <= kavo::base::kJsonMaxDepth);
    FUZZ_CHECK(!theirs.is_discarded());
    FUZZ_CHECK(*ours == theirs);
  } else if (!theirs.is_discarded()) {
    FUZZ_CHECK(depth_of(theirs) > kavo::base::kJsonMaxDepth);
  }
  auto request = kavo::base::parse_request(text);
  if (request.ok()) {
    FUZZ_CHECK(ours.ok() && *request == *ours);
    FUZZ_CHECK(keys_of(*request) <= kavo::base::kRequestMaxKeys);
  } else if (ours.ok()) {
    // The bound counts the keys of the text, a repeated one each time.
    FUZZ_CHECK(request.error() == "more than " + std::to_string(kavo::base::kRequestMaxKeys) + " object keys");
  }
  return 0;
}
