// A command's answer as a value, whichever form its command gave.
#pragma once

#include <utility>
#include <variant>

#include "app/dispatcher.h"
#include "base/json_parse.h"

namespace kavo::test {

// Text answers are parsed, as the page parses them.
inline Result<Json> answer_json(Result<app::Answer> r) {
  if (!r) return Err(std::move(r.error()));
  if (auto* text = std::get_if<JsonText>(&r.value())) return base::parse_json(text->text);
  return std::get<Json>(std::move(r).value());
}

}  // namespace kavo::test
