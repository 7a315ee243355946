// An AppHandle that records the events it is asked to emit.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"

namespace kavo::test {

// Stands in for the real application and keeps emitted events in memory. The mutex is needed
// because the consumer emits from its own thread while a test may be reading.
class FakeApp : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> g(m_);
    events_.emplace_back(event, payload);
  }
  // Runs `fn` at once on the caller's thread, before returning.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() override { return std::nullopt; }
  Status build_main_window(const std::string&) override { return {}; }
  [[noreturn]] void restart() override { std::abort(); }

  // Returns copies in the order of emission, so back() is the latest payload. An event never
  // emitted gives an empty vector.
  std::vector<Json> payloads(const std::string& event) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Json> out;
    for (const auto& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace kavo::test
