// Calls that ask for the same work share one run: concurrent identical long
// commands (a page that asks eight times at once) cost a run or two, not one
// each. A call never takes the result of a run that was already under way
// when it came (that run may have read the library before the call was
// made): it waits for the next run, which every call that came meanwhile
// shares, and which starts when the one under way ends. Any thread.
#pragma once

#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "base/thread_annotations.h"

namespace kavo::runtime {

template <class T>
class SharedRun {
 public:
  // The result of a `work()` for `key` that started after this call came:
  // a run made here, or the next run that a call waiting since before made
  // (this thread waits for it). An exception of `work` reaches every caller
  // of that run.
  template <class F>
  T run(const std::string& key, F&& work) EXCLUDES(m_) {
    std::shared_ptr<Next> mine;
    {
      base::MutexLock g(m_);
      Slot& slot = slots_[key];
      if (slot.running) {
        ++slot.waiting;
        if (slot.next) {  // a run after this one is asked for already: share it
          std::shared_future<T> joined = slot.next->future;
          g.unlock();
          struct Leave {
            SharedRun& r;
            const std::string& key;
            ~Leave() {
              base::MutexLock g(r.m_);
              auto it = r.slots_.find(key);
              if (it == r.slots_.end()) return;
              if (--it->second.waiting == 0 && !it->second.running && !it->second.next) r.slots_.erase(it);
            }
          } leave{*this, key};
          return joined.get();
        }
        slot.next = mine = std::make_shared<Next>();
        while (slots_[key].running) ended_.wait(m_);
        --slots_[key].waiting;
        slots_[key].next = nullptr;  // later calls ask for the run after this one
      } else {
        mine = std::make_shared<Next>();
      }
      slots_[key].running = true;
    }
    try {
      T out = work();
      end(key);
      mine->promise.set_value(out);
      return out;
    } catch (...) {
      end(key);
      mine->promise.set_exception(std::current_exception());
      throw;
    }
  }

  // How many calls for `key` wait for a run after the one under way (tests).
  int waiting(const std::string& key) EXCLUDES(m_) {
    base::MutexLock g(m_);
    auto it = slots_.find(key);
    return it == slots_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Next {
    std::promise<T> promise;
    std::shared_future<T> future = promise.get_future().share();
  };
  struct Slot {
    bool running = false;
    int waiting = 0;  // calls waiting for the next run
    std::shared_ptr<Next> next;  // the run that starts when this one ends
  };

  void end(const std::string& key) EXCLUDES(m_) {
    {
      base::MutexLock g(m_);
      auto it = slots_.find(key);
      it->second.running = false;
      if (!it->second.next && it->second.waiting == 0) slots_.erase(it);
    }
    ended_.notify_all();
  }

  base::Mutex m_;
  base::CondVar ended_;
  std::map<std::string, Slot> slots_ GUARDED_BY(m_);
};

}  // namespace kavo::runtime
