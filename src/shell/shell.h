// The desktop shell: GTK 3 + WebKitGTK 4.1. One window `main` whose web view
// shows the embedded front end over the `kavo` scheme, local files over the
// `kavo-asset` scheme, and the host bridge through which the page calls
// commands and receives events.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/dispatcher.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kavo::shell {

// The window entry of the application context.
struct WindowConfig {
  std::string label = "main";
  std::string url;  // start page
  std::string title;
  int width = 0;
  int height = 0;
  bool decorated = false;
};

// What the process entry builds once, on a thread of its own: the window
// configuration and a check of the embedded front end.
struct AppContext {
  WindowConfig main;
  std::size_t asset_count = 0;
  // WebKit automation (WebDriver) may drive the main web view. Set only by
  // an explicit --automation switch, never by default.
  bool automation = false;
};

// Builds the context; throws when the embedded table is not whole.
AppContext build_context();

// Builds the context on a new thread with an 8 MiB stack and waits for it.
// A failure to start the thread aborts the process; a failure while building
// ends it with exit code 101.
AppContext build_context_on_large_stack();

// The web-view hardware-acceleration choice for the browser arguments that
// "hw_decode" selects: "--disable-gpu" turns it off, the GPU arguments turn
// it on, anything else leaves WebKit's default.
enum class HwAccel { Default, Always, Never };
HwAccel hw_accel_for(std::string_view browser_args);

using Reply = app::Reply;
// Hands one command to the back end, its arguments as the page's JSON text
// (parsed by the back end, off the main thread); false when the name is
// unknown.
using Dispatch = std::function<bool(std::string_view name, std::string args_text, Reply reply)>;
// The file an asset request may read (its decoded absolute path given), or
// nullopt when it lies outside the asset scope. Called off the main thread.
using AssetResolver =
    std::function<std::optional<std::filesystem::path>(std::string_view requested)>;

class DesktopShell : public app::AppHandle {
 public:
  explicit DesktopShell(AppContext ctx);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void set_dispatch(Dispatch d) { dispatch_ = std::move(d); }
  void set_asset_resolver(AssetResolver r) { asset_resolver_ = std::move(r); }

  // Runs the GTK main loop; `setup` runs once when the loop is ready. An
  // error of `setup` ends the process with "Failed to setup app: {}".
  // Returns when the window has closed.
  int run(std::function<Status()> setup);

  // AppHandle
  void emit(const std::string& event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> app_cache_dir() override;
  Status build_main_window(const std::string& browser_args) override;
  std::optional<std::string> gl_renderer() override;
  [[noreturn]] void restart() override;
  // A modal GTK error dialog; returns when it is closed.
  void show_fatal_error(const std::string& reason, const std::string& library) override;

  // Brings window `main` forward (a later start of the same library asked;
  // main thread only). Nothing before the window exists.
  void present_main_window();

  // The web view of window `main`, or null (main thread only; for tests).
  WebKitWebView* web_view();

  // For the bridge and the scheme handlers (main thread only).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  AppContext ctx_;
  Dispatch dispatch_;
  AssetResolver asset_resolver_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace kavo::shell
