// The headless test host: the real back end (setup_app, the dispatcher, the
// events) served on loopback HTTP instead of a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/downloader.h"
#include "app/app_handle.h"

namespace kavo::host {

// The renderer the host reports unless told otherwise: a plain, fixed name.
inline constexpr const char* kHostRenderer = "Headless test host (no GPU)";

struct Options {
  int port = 0;  // 0: any free port
  // Loopback base (scheme and host) the update check asks instead of the
  // update host.
  std::optional<std::string> update_base;
  // --models FILE: the model table and download bases (JSON: {"files":
  // [{"name","url","sha256","size"}], "bases": [...], "ca_file": "..."}), so
  // generated models served on loopback HTTPS are fetched and verified like
  // the real ones. Bases must be loopback https addresses.
  std::optional<ai::ModelSource> models;
  // --ui-dir DIR: the front-end files are read from DIR at each request
  // instead of the embedded copies (same nine paths), so a page under
  // development runs without a rebuild.
  std::optional<std::string> ui_dir;
  // Watches past this many fail as at the user's inotify limit (ENOSPC).
  std::optional<long> watch_limit;
  // --gl-renderer TEXT: what the host answers for the machine's graphics
  // renderer, the shell's own probe standing in; "" for none found.
  std::optional<std::string> gl_renderer = std::string(kHostRenderer);
};

// Parses the command line; the error names the bad option.
Result<Options> parse_options(int argc, char** argv);

// Fans every emitted event out to the open /events streams.
class EventHub {
 public:
  struct Subscriber {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> records;  // complete "event:/data:" records
    bool closed = false;
  };
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  void publish(const std::string& event, const Json& payload);
  void close_all();

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

// The host's "main thread": jobs run one at a time, in order, on the thread
// that calls run().
class MainLoop {
 public:
  void post(std::function<void()> job);
  // Runs jobs until stop() (or `stop_flag` turns true, checked at least every
  // 100 ms, for signals).
  void run(const std::atomic<bool>& stop_flag);
  void stop();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
};

class HeadlessApp : public app::AppHandle {
 public:
  HeadlessApp(EventHub& hub, MainLoop& loop, std::vector<std::string> argv, std::optional<std::string> renderer)
      : hub_(hub), loop_(loop), argv_(std::move(argv)), renderer_(std::move(renderer)) {}
  void emit(const std::string& event, const Json& payload) override { hub_.publish(event, payload); }
  void run_on_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> app_cache_dir() override;
  Status build_main_window(const std::string&) override { return {}; }  // no window
  std::optional<std::string> gl_renderer() override { return renderer_; }
  [[noreturn]] void restart() override;

 private:
  EventHub& hub_;
  MainLoop& loop_;
  std::vector<std::string> argv_;
  std::optional<std::string> renderer_;
};

// Runs the host until POST /quit or SIGTERM; returns the exit code.
int run_host(int argc, char** argv);

}  // namespace kavo::host
