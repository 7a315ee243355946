// Compiled by planted_faults_test.sh once as is (must pass) and once per
// FAULT_* macro (each must fail the lock analysis).
#include "base/thread_annotations.h"

namespace {

struct Counter {
  kavo::base::Mutex m;
  int n GUARDED_BY(m) = 0;

  void bump_locked() REQUIRES(m) { ++n; }

  int read() {
    kavo::base::MutexLock g(m);
#ifdef FAULT_ACCESS_AFTER_UNLOCK
    g.unlock();
#endif
    return n;
  }

  void bump() {
#ifndef FAULT_UNLOCKED_WRITE
    kavo::base::MutexLock g(m);
#endif
    ++n;
  }

  void bump_twice() {
#ifndef FAULT_REQUIRES_UNMET
    kavo::base::MutexLock g(m);
#endif
    bump_locked();
  }

  int unlocked_read() {
#ifdef FAULT_UNLOCKED_READ
    return n;
#else
    return read();
#endif
  }

  // A callback the lock's holder runs: the analysis cannot see the caller,
  // so the callback says the lock is held.
  void bump_from_callback() {
    auto under_lock = [this] {
#ifndef FAULT_CALLBACK_UNASSERTED
      m.AssertHeld();
#endif
      ++n;
    };
    kavo::base::MutexLock g(m);
    under_lock();
  }

  void wait_for_one(kavo::base::CondVar& cv) {
#ifndef FAULT_WAIT_UNLOCKED
    kavo::base::MutexLock g(m);
#endif
    cv.wait(m);
  }
};

struct Shared {
  kavo::base::SharedMutex m;
  int n GUARDED_BY(m) = 0;

  int read() {
    kavo::base::ReaderLock g(m);
    return n;
  }
  void write() {
#ifdef FAULT_WRITE_UNDER_READER
    kavo::base::ReaderLock g(m);
#else
    kavo::base::WriterLock g(m);
#endif
    n = 1;
  }
};

}  // namespace

int planted_faults_use() {
  Counter c;
  c.bump();
  c.bump_twice();
  c.bump_from_callback();
  Shared s;
  s.write();
  return c.unlocked_read() + s.read();
}
