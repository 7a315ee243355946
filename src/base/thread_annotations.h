// Lock annotations that clang checks (-Wthread-safety) and the annotated
// mutex, scoped locks and condition variable they need: libstdc++'s
// std::mutex and std::lock_guard carry no annotations, so the analysis sees
// only locks taken through these. Under other compilers the macros expand to
// nothing and the types are plain wrappers of the standard ones.
//
// GUARDED_BY(m) on a member: read or written only with m held.
// REQUIRES(m) on a function: its caller holds m. EXCLUDES(m): it must not
// (the function takes m itself). ACQUIRE/RELEASE: it takes or leaves m held.
// m.AssertHeld() inside a function tells the analysis m is held where it
// cannot see the caller (a callback run under the lock); it checks nothing
// at run time.
// Any thread; each type is neither copied nor moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KAVO_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) KAVO_THREAD_ANNOTATION(assert_capability(x))
// For the few functions whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavo::base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For the analysis: the calling thread holds this mutex.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds `m` from construction to destruction; unlock()/lock() leave and
// retake it in between (the destructor releases only what is held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// Many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// A condition variable over a Mutex the caller holds. The waits take no
// predicate: a lambda is analysed as a function of its own, without the
// caller's locks, so callers loop on their condition instead.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool wait_until(Mutex& m, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    const bool early = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return early;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kavo::base
