// Emptying the library of a running test host, so that each page test starts
// as on a fresh host without the cost of starting one. Test-only: the route
// that calls it exists on kavo-test-host alone, never in kavo.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/commands/commands.h"
#include "base/log.h"
#include "base/result.h"

namespace kavo::host {

// What the host held right after setup: the settings setup wrote (schema
// and rule versions) and the log level.
struct FreshState {
  std::vector<std::pair<std::string, std::string>> settings;
  base::LogLevel log_level = base::LogLevel::Info;
};

// Reads the fresh state; call once, after setup_app, before the first request.
Result<FreshState> read_fresh_state(const app::AppState& state);

// Removes every library folder through the command a user's removal runs
// (its photos with their tags, labels, ratings and AI data go with it, its
// watches and queued AI work are dropped), every tag and custom tag, the
// thumbnail cache and the thumbnails' digests, and puts the settings and
// the log level back as `fresh` holds them. On a worker thread, as the
// commands it runs are; the caller sends no other command meanwhile.
// Background work the last test started (a back-fill, a prewarm) may still
// end afterwards: it finds no row of the removed folders to write, though a
// prewarm may still leave thumbnails of their files in the cache.
Status reset_library(const app::State& state, app::AppHandle& app, const FreshState& fresh);

}  // namespace kavo::host
