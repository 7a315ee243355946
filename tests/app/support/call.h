// Calls a command through the dispatcher, as the shell does, and waits for
// the answer.
#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "support/fake_app.h"
#include "app/dispatcher.h"
#include "support/answer.h"

namespace kavo::test {

// Dispatches one call and waits for its answer (async ones included).
// nullopt when the name matched no command.
inline std::optional<Result<Json>> call(const std::shared_ptr<app::AppState>& state, app::AppHandle& app,
                                        std::string_view name, const Json& args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  if (!app::dispatch_command(state, app, name, args,
                        [promise](Result<app::Answer> r) { promise->set_value(answer_json(std::move(r))); }))
    return std::nullopt;
  return answer.get();
}

}  // namespace kavo::test
