// The thread that makes the desktop calls (file manager, desktop picture).
//
// It runs a GLib main loop on a main context of its own, made its thread
// default, so that what GIO leaves on "the" context during such a call (a
// D-Bus flush completing, the settings' change notices after a write) is
// dispatched and freed at once: on a thread whose context nobody iterates
// (the test host's, a runtime worker's) each call kept ~110 KB for good. And
// a call that waits on the session bus holds this thread, never the
// window's loop.
#pragma once

#include <functional>

#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

// Runs `body` on the desktop thread, one call at a time, and waits for its
// answer. Any thread but the desktop thread itself; the thread is made at
// the first call, and when it cannot be the call fails with
// runtime::kShortOfMemoryText. `body` owns nothing of the caller's past the
// call's end.
Result<Json> on_desktop_thread(std::function<Result<Json>()> body);

}  // namespace kavo::app
