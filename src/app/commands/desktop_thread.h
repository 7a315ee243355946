// The thread that makes the desktop calls (file manager, desktop picture).
//
// It runs a GLib main loop on a main context of its own, made its thread
// default, so that what GIO leaves on "the" context during such a call (a
// D-Bus flush completing, the settings' change notices after a write) is
// dispatched and freed at once: on a thread whose context nobody iterates
// (the test host's, a runtime worker's) each call kept ~110 KB for good. And
// a call that waits on the session bus holds this thread, never the
// window's loop.
//
// A peer that never answers (a hung file manager) must not hold the calls
// after it: a call that waits on the bus is asynchronous, so the thread
// serves other calls meanwhile, and every caller waits at most its limit,
// after which it is answered as failed; a call still queued by then never
// starts.
#pragma once

#include <chrono>
#include <functional>

#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

// How long a caller waits for a desktop call unless told otherwise.
inline constexpr std::chrono::milliseconds kDesktopCallLimit{10000};

// The answer of a call past its limit.
inline constexpr const char* kDesktopNoAnswerText = "the desktop did not answer in time";

// Hands an asynchronous call's answer back; called once, on the desktop
// thread. Later calls are ignored.
using DesktopDone = std::function<void(Result<Json>)>;

// Runs `start` on the desktop thread; it answers through `done` at once or
// from a callback on the thread's context. The caller waits for the answer
// at most `limit`. Any thread but the desktop thread itself; the thread is
// made at the first call, and when it cannot be the call fails with
// runtime::kShortOfMemoryText. `start` and `done` own what they capture.
Result<Json> on_desktop_thread_async(std::function<void(DesktopDone)> start,
                                     std::chrono::milliseconds limit = kDesktopCallLimit);

// Runs `body` on the desktop thread and waits for its answer, at most `limit`.
Result<Json> on_desktop_thread(std::function<Result<Json>()> body,
                               std::chrono::milliseconds limit = kDesktopCallLimit);

}  // namespace kavo::app
