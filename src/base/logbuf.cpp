#include "base/logbuf.h"

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kavo::base {
namespace {

struct Ring {
  std::shared_mutex lock;
  std::deque<std::string> lines;
  bool poisoned = false;
};

// Detached background tasks may still log while the process exits, after
// static destructors have run: the holder is made once and never destroyed.
struct Holder {
  std::mutex lock;
  std::shared_ptr<Ring> ring;  // set by log_ring_init()
};

Holder& holder() {
  static Holder* const h = new Holder;
  return *h;
}

std::shared_ptr<Ring> ring() {
  Holder& h = holder();
  std::lock_guard<std::mutex> g(h.lock);
  return h.ring;
}

}  // namespace

void log_ring_init() {
  Holder& h = holder();
  std::lock_guard<std::mutex> g(h.lock);
  if (!h.ring) h.ring = std::make_shared<Ring>();
}

void log_ring_push(std::string line) {
  auto r = ring();
  if (!r) return;
  std::unique_lock<std::shared_mutex> w(r->lock);
  if (r->poisoned) return;
  try {
    while (r->lines.size() >= kLogRingCapacity) r->lines.pop_front();
    r->lines.push_back(std::move(line));
  } catch (...) {
    r->poisoned = true;
  }
}

std::vector<std::string> log_snapshot(std::size_t limit) {
  std::vector<std::string> out;
  auto r = ring();
  if (!r || limit == 0) return out;
  std::shared_lock<std::shared_mutex> rd(r->lock);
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
  std::unique_lock<std::shared_mutex> w(r->lock);
  r->poisoned = true;
}
void log_ring_reset_for_testing() {
  Holder& h = holder();
  std::lock_guard<std::mutex> g(h.lock);
  h.ring.reset();
}

}  // namespace kavo::base
