// Shapes of command answers shared by the command files.
#pragma once

#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

// The value as JSON, or its error unchanged.
template <class T>
Result<Json> to_json_result(Result<T> r) {
  KAVO_TRY_ASSIGN(T value, std::move(r));
  return Json(std::move(value));
}

// null, or the error unchanged.
inline Result<Json> null_result(Status s) {
  KAVO_TRY(std::move(s));
  return Json(nullptr);
}

}  // namespace kavo::app
