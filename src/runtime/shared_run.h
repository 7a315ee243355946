// Calls that ask for the same work while it is under way share its one run:
// concurrent identical long commands (a page that asks eight times at once)
// cost one pass, not one each. Any thread. A run is forgotten before its
// result is handed out, so a call that comes after it starts a new run.
#pragma once

#include <exception>
#include <future>
#include <map>
#include <string>

#include "base/thread_annotations.h"

namespace kavo::runtime {

template <class T>
class SharedRun {
 public:
  // The result of `work()` for `key`: when a run for `key` is under way, its
  // result (this thread waits for it); else the result of a run made here.
  // An exception of `work` reaches every caller of that run.
  template <class F>
  T run(const std::string& key, F&& work) EXCLUDES(m_) {
    std::promise<T> promise;
    std::shared_future<T> joined;
    {
      base::MutexLock g(m_);
      auto it = running_.find(key);
      if (it != running_.end()) joined = it->second;
      else running_.emplace(key, promise.get_future().share());
    }
    if (joined.valid()) return joined.get();
    try {
      T out = work();
      forget(key);
      promise.set_value(out);
      return out;
    } catch (...) {
      forget(key);
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  void forget(const std::string& key) EXCLUDES(m_) {
    base::MutexLock g(m_);
    running_.erase(key);
  }

  base::Mutex m_;
  std::map<std::string, std::shared_future<T>> running_ GUARDED_BY(m_);
};

}  // namespace kavo::runtime
