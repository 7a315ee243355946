// The setup hook: runs once on the main thread when the shell's loop is
// ready, and builds the one AppState every command receives.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kavo::app {

struct AppState;
class AppHandle;

// Why setup stopped. `fatal` failures stop the process at once (the library
// cannot be opened, the earlier library cannot be moved, a thread cannot be
// started); the others go through the
// shell's setup-failure path ("Failed to setup app: {}").
struct SetupError {
  bool fatal = false;
  std::string text;
  std::string library;  // the library file that could not be opened, or empty
};

// The whole hook, returning every failure as a value (for tests).
Result<std::shared_ptr<AppState>, SetupError> run_setup(AppHandle& app);

// The hook as the shells call it: a fatal failure prints its text to
// standard error, is shown to the user (AppHandle::show_fatal_error) and
// ends the process with code 101; any other failure is returned.
Result<std::shared_ptr<AppState>> setup_app(AppHandle& app);

// The web-view arguments chosen by the stored "hw_decode" value.
std::string browser_args_for(const std::optional<std::string>& hw_decode);

}  // namespace kavo::app
