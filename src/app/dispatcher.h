// The one way in from the page: a command name, its JSON arguments and a
// reply callback. The shell (desktop or test host) calls dispatch_command_text
// on its main thread with the arguments as the page sent them, so that no
// argument text is parsed there; dispatch_command takes them parsed (tests,
// in-process callers).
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
// through `reply`: main-loop commands (main_loop_commands()) before this
// returns, on the calling thread; every other command later, from a runtime
// worker thread (the shell marshals the answer to its own loop). restart_app
// never answers. A value that cannot be decoded rejects the call with a text
// naming the command and the key, and the command does not run.
bool dispatch_command(const std::shared_ptr<AppState>& state, AppHandle& app, std::string_view name,
                      const Json& args, Reply reply);

// As dispatch_command, with the arguments as JSON text (empty: none), which
// is parsed off the calling thread: on the command's worker, or for a
// main-loop command on one thread of the dispatcher's own that serves those
// in the order of their calls. Main-loop commands then run through
// `app.run_on_main`, in that order, after this returns; text
// that is not JSON rejects the call from that thread. `app` must outlive the
// call.
bool dispatch_command_text(const std::shared_ptr<AppState>& state, AppHandle& app, std::string_view name,
                           std::string args_text, Reply reply);

// Names of every command, in table order.
std::vector<std::string> command_names();

// The commands that run on the main loop, each with the reason it may.
struct MainLoopCommand {
  std::string name;
  std::string why;
};
std::vector<MainLoopCommand> main_loop_commands();

}  // namespace kavo::app
