// Shapes of command answers shared by the command files.
#pragma once

#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

// The value as JSON, or its error unchanged.
template <class T>
Result<Json> to_json_result(Result<T> r) {
  if (!r) return Err(std::move(r.error()));
  return Json(std::move(*r));
}

// null, or the error unchanged.
inline Result<Json> null_result(Status s) {
  if (!s) return Err(std::move(s.error()));
  return Json(nullptr);
}

}  // namespace kavo::app
