// The one way in from the page: a command name, its JSON arguments and a
// reply callback. The shell (desktop or test host) calls dispatch_command on
// its main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

struct AppState;
class AppHandle;

// A command's answer: a value, or text its command wrote straight away
// (JsonText), which goes to the page as it is.
using Answer = std::variant<Json, JsonText>;
using Reply = std::function<void(Result<Answer>)>;

// Returns false, without replying, when `name` is none of the commands
// (exact, case-sensitive match). Otherwise the call is answered exactly once
// through `reply`: synchronous commands before this returns, on the calling
// thread; asynchronous ones later, from a runtime worker thread (the shell
// marshals the answer to its own loop). restart_app never answers.
// A value that cannot be decoded rejects the call with a text naming the
// command and the key, and the command does not run.
bool dispatch_command(const std::shared_ptr<AppState>& state, AppHandle& app, std::string_view name,
                      const Json& args, Reply reply);

// Names of every command, in table order.
std::vector<std::string> command_names();

// True for the commands that run on the runtime rather than the main thread.
bool is_async_command(std::string_view name);

}  // namespace kavo::app
