/*
 * Keeps the latest log lines in a bounded queue shared by all threads. Two locks are used in turn:
 * the holder's, just long enough to copy the pointer to the ring, then the ring's own for its
 * lines. Writers take that one exclusively, while snapshots share it.
 */
#include "base/logbuf.h"

#include <deque>
#include <memory>

#include "base/thread_annotations.h"

namespace kavo::base {
namespace {

struct Ring {
  base::SharedMutex lock;
  std::deque<std::string> lines GUARDED_BY(lock);
  bool poisoned GUARDED_BY(lock) = false;
};

// Detached background tasks may still log while the process exits, after
// static destructors have run: the holder is made once and never destroyed.
struct Holder {
  base::Mutex lock;
  std::shared_ptr<Ring> ring GUARDED_BY(lock);  // set by log_ring_init()
};

Holder& holder() {
  static Holder* const h = new Holder;
  return *h;
}

// Returns a shared owner, so a ring in use outlives log_ring_reset_for_testing, and the holder's
// lock is free again before the ring's is taken.
std::shared_ptr<Ring> ring() {
  Holder& h = holder();
  base::MutexLock g(h.lock);
  return h.ring;
}

}  // namespace

void log_ring_init() {
  Holder& h = holder();
  base::MutexLock g(h.lock);
  if (!h.ring) h.ring = std::make_shared<Ring>();
}

void log_ring_push(std::string line) {
  auto r = ring();
  if (!r) return;
  base::WriterLock w(r->lock);
  if (r->poisoned) return;
  try {
    while (r->lines.size() >= kLogRingCapacity) r->lines.pop_front();
    r->lines.push_back(std::move(line));
  } catch (...) {
    // An exception, such as a failed allocation, ends here. From then on this ring refuses pushes
    // and shows no lines, and log_ring_init does not replace it.
    r->poisoned = true;
  }
}

std::vector<std::string> log_snapshot(std::size_t limit) {
  std::vector<std::string> out;
  auto r = ring();
  if (!r || limit == 0) return out;
  base::ReaderLock rd(r->lock);
  if (r->poisoned) return out;
  out.reserve(std::min(limit, r->lines.size()));
  for (auto it = r->lines.rbegin(); it != r->lines.rend() && out.size() < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

void log_ring_poison_for_testing() {
  auto r = ring();
  if (!r) return;
  base::WriterLock w(r->lock);
  r->poisoned = true;
}
void log_ring_reset_for_testing() {
  Holder& h = holder();
  base::MutexLock g(h.lock);
  h.ring.reset();
}

}  // namespace kavo::base
