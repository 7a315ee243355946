// What the back end needs of the shell that hosts it: the desktop shell
// (GTK + WebKitGTK) and the headless test host both implement this.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"

namespace kavo::app {

class AppHandle : public base::EventSink {
 public:
  // Sends an event to the page. Safe from any thread.
  void emit(const std::string& event, const Json& payload) override = 0;

  // Runs `fn` on the main thread (the thread of the shell's event loop).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Per-user directories of the application identifier; nullopt when they
  // cannot be resolved.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> app_cache_dir() = 0;

  // Builds the main window with the extra browser arguments chosen from
  // "hw_decode" and its page-load guard. The headless host has no window.
  virtual Status build_main_window(const std::string& browser_args) = 0;

  // The machine's graphics renderer as the shell finds it (the web view's
  // WebGL masks it), or nullopt when it finds none. Any thread; may block
  // while it probes the first time.
  virtual std::optional<std::string> gl_renderer() = 0;

  // Starts the program's own executable again with the same arguments and
  // exits with code 0. Does not return.
  [[noreturn]] virtual void restart() = 0;

  // Tells the user why the program cannot start (`reason`; `library`: the
  // library file it could not open, or empty) and returns once they have
  // closed the message. Main thread, before the process ends. The headless
  // host has nobody to tell: standard error carries the reason.
  virtual void show_fatal_error(const std::string& reason, const std::string& library) {
    (void)reason;
    (void)library;
  }
};

}  // namespace kavo::app
