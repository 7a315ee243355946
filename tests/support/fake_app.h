// The one fake application handle of the in-process tests: records every
// event it is asked to emit (any thread), runs "main thread" jobs inline,
// answers the directories and the window result it is given, and aborts on
// restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"

namespace kavo::test {

class FakeApp : public app::AppHandle {
 public:
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  Status window_result;
  std::vector<std::string> windows;  // browser arguments of each build
  std::optional<std::string> renderer;

  void emit(const std::string& event, const Json& payload) override {
    {
      std::lock_guard g(m_);
      events_.emplace_back(event, payload);
    }
    cv_.notify_all();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
  std::optional<std::filesystem::path> app_cache_dir() override { return cache_dir; }
  Status build_main_window(const std::string& args) override {
    windows.push_back(args);
    return window_result;
  }
  std::optional<std::string> gl_renderer() override { return renderer; }
  [[noreturn]] void restart() override { std::abort(); }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard g(m_);
    std::vector<Json> out;
    for (const auto& [e, p] : events_)
      if (e == name) out.push_back(p);
    return out;
  }
  std::size_t count(const std::string& name) const { return payloads(name).size(); }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }
  // Waits until `name` has been emitted at least `n` times.
  bool wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] {
      std::size_t c = 0;
      for (const auto& ev : events_)
        if (ev.first == name) ++c;
      return c >= n;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A FakeApp that outlives its test: background work it was handed (late
// rescans, watcher callbacks, a pass still draining) may emit after the
// fixture is gone. It stays reachable from a list that is never freed, so a
// leak checker does not report it.
inline FakeApp& lasting_fake_app() {
  static std::mutex mu;
  static auto* kept = new std::vector<FakeApp*>;
  std::lock_guard g(mu);
  kept->push_back(new FakeApp);
  return *kept->back();
}

}  // namespace kavo::test
