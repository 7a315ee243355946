// An AppHandle for in-process tests: records events, runs "main thread"
// jobs inline, resolves its directories under a temporary root.
#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/dispatcher.h"

namespace kavo::test {

class FakeApp : public AppHandle {
 public:
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  Status window_result;
  std::vector<std::string> windows;  // browser arguments of each build

  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> g(m_);
    events_.emplace_back(event, payload);
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
  std::optional<std::filesystem::path> app_cache_dir() override { return cache_dir; }
  Status build_main_window(const std::string& args) override {
    windows.push_back(args);
    return window_result;
  }
  [[noreturn]] void restart() override { std::abort(); }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Dispatches one call and waits for its answer (async ones included).
// nullopt when the name matched no command.
inline std::optional<Result<Json>> call(const std::shared_ptr<AppState>& state, AppHandle& app,
                                        std::string_view name, const Json& args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  if (!dispatch_command(state, app, name, args,
                        [promise](Result<Json> r) { promise->set_value(std::move(r)); }))
    return std::nullopt;
  return answer.get();
}

}  // namespace kavo::test
