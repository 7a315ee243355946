// An AppHandle that records the events it is asked to emit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"

namespace kavo::test {

class RecordingApp : public AppHandle {
 public:
  void emit(const std::string& event, const Json& payload) override {
    {
      std::lock_guard g(m_);
      events_.emplace_back(event, payload);
    }
    // Sent after the lock is released, so a woken waiter does not block on it again at once.
    cv_.notify_all();
  }
  // Runs `fn` on the calling thread before returning, with m_ not held, so `fn` may itself emit.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_cache_dir() override { return std::nullopt; }
  Status build_main_window(const std::string&) override { return {}; }
  [[noreturn]] void restart() override { std::abort(); }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard g(m_);
    // A copy, so the caller can walk it while other threads go on emitting.
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard g(m_);
    std::vector<Json> out;
    for (const auto& [e, p] : events_)
      if (e == name) out.push_back(p);
    return out;
  }
  // Takes m_ through payloads(), so it must not be called with m_ held.
  std::size_t count(const std::string& name) const { return payloads(name).size(); }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }
  // Waits until `name` has been emitted at least `n` times.
  bool wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock g(m_);
    // Counts the whole list, first before any waiting: with two matching events already recorded,
    // n = 2 returns true at once, while events dropped by clear() no longer count.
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

}  // namespace kavo::test
