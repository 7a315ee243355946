/*
 * Decodes photos ahead of the consumer and hands each result over on request. plan() matches the
 * held entries to the upcoming tasks and starts pool jobs; each job claims the first unstarted
 * entry, decodes it without the lock, publishes the result and repeats until none is left. take()
 * removes an entry and, if its decode has started, returns a handle whose get() waits for it. Jobs
 * and handles share ownership of what they use, so dropping entries or the whole object never
 * waits for a decode.
 */
#include "ai/input_lookahead.h"

#include <algorithm>
#include <deque>

#include "base/thread_annotations.h"
#include "runtime/runtime.h"

namespace kavo::ai {

// `task` is set before the entry is shared; the rest is guarded by its
// State's m (another object's lock, which the annotations cannot name).
struct InputLookahead::Entry {
  AITask task;
  bool started = false;
  bool done = false;
  std::optional<PreparedInput> result;  // set when done
};

struct InputLookahead::State {
  // These three are set in the constructor before any job exists and do not change, so they are
  // read without the lock.
  std::size_t capacity = 0;
  std::size_t decoders = 1;
  Prepare prepare;

  base::Mutex m;
  base::CondVar cv;
  std::deque<std::shared_ptr<Entry>> entries GUARDED_BY(m);  // in queue order
  std::size_t running GUARDED_BY(m) = 0;                     // decoding threads
  bool closed GUARDED_BY(m) = false;
};

namespace {

bool same_task(const AITask& a, const AITask& b) {
  return a.file_id == b.file_id && a.generation == b.generation && a.path == b.path;
}

}  // namespace


std::optional<PreparedInput> InputLookahead::Pending::get() {
  // Needs a handle that tests true; an empty one has no state to lock.
  base::MutexLock g(state_->m);
  while (!entry_->done) state_->cv.wait(state_->m);
  std::optional<PreparedInput> r = std::move(entry_->result);
  g.unlock();
  entry_.reset();
  state_.reset();
  return r;
}

InputLookahead::InputLookahead(std::size_t capacity, std::size_t decoders, Prepare prepare)
    : s_(std::make_shared<State>()) {
  s_->capacity = capacity;
  s_->decoders = std::max<std::size_t>(1, decoders);
  s_->prepare = std::move(prepare);
}

InputLookahead::~InputLookahead() {
  base::MutexLock g(s_->m);
  // A job in the middle of a decode finishes it, then sees this flag and ends. A handle already
  // taken still gets its result.
  s_->closed = true;
  s_->entries.clear();
}

void InputLookahead::plan(const std::vector<AITask>& upcoming, std::uint64_t generation) {
  std::size_t start = 0;
  {
    base::MutexLock g(s_->m);
    std::deque<std::shared_ptr<Entry>> kept;
    for (const AITask& t : upcoming) {
      if (kept.size() >= s_->capacity) break;
      if (t.generation < generation) continue;  // the consumer drops it unseen
      auto it = std::find_if(s_->entries.begin(), s_->entries.end(),
                             [&](const auto& e) { return same_task(e->task, t); });
      if (it != s_->entries.end()) {
        kept.push_back(std::move(*it));
        // Erased at once, since the next search would dereference the moved-from null pointer.
        s_->entries.erase(it);
      } else {
        auto e = std::make_shared<Entry>();
        e->task = t;
        kept.push_back(std::move(e));
      }
    }
    // Whatever is left is abandoned; a decode still running on it ends alone.
    s_->entries = std::move(kept);
    std::size_t waiting = 0;
    for (const auto& e : s_->entries) waiting += !e->started;
    // With 3 decoders, 1 running and 5 entries waiting, 2 jobs start. They are counted before the
    // lock is released, so a later plan() cannot start too many.
    if (s_->running < s_->decoders) start = std::min(s_->decoders - s_->running, waiting);
    s_->running += start;
  }
  for (std::size_t i = 0; i < start; ++i) {
    std::shared_ptr<State> s = s_;
    runtime::spawn_blocking_job([s] {
      for (;;) {
        std::shared_ptr<Entry> e;
        {
          base::MutexLock g(s->m);
          if (!s->closed) {
            for (const auto& c : s->entries) {
              if (!c->started) {
                e = c;
                break;
              }
            }
          }
          if (!e) {
            // Done under the same lock as the empty search, so a plan() that adds entries
            // afterwards sees the free place and starts a new job.
            --s->running;
            return;
          }
          e->started = true;
        }
        std::optional<PreparedInput> r;
        // An exception must not skip setting `done` below, or get() would wait forever.
        try {
          r = s->prepare(e->task);
        } catch (...) {
          r.reset();  // the consumer decodes the photo itself
        }
        {
          base::MutexLock g(s->m);
          e->result = std::move(r);
          e->done = true;
        }
        // All handles wait on one condition variable, so waking a single waiter could pick one
        // whose entry is not done.
        s->cv.notify_all();
      }
    });
  }
}

InputLookahead::Pending InputLookahead::take(const AITask& task) {
  base::MutexLock g(s_->m);
  auto it = std::find_if(s_->entries.begin(), s_->entries.end(),
                         [&](const auto& e) { return same_task(e->task, task); });
  if (it == s_->entries.end()) return {};
  std::shared_ptr<Entry> e = std::move(*it);
  s_->entries.erase(it);
  // Already out of the list, so no job can pick it up and decode the photo a second time.
  if (!e->started) return {};
  return Pending(std::move(e), s_);
}

void InputLookahead::clear() {
  base::MutexLock g(s_->m);
  s_->entries.clear();
}

std::size_t InputLookahead::held() const {
  base::MutexLock g(s_->m);
  return s_->entries.size();
}

}  // namespace kavo::ai
