// Clang's thread-safety annotations and the mutex they are checked against.
//
// The macros name which mutex guards a field (NORVANE_GUARDED_BY), which
// mutex a function needs held or must not hold (NORVANE_REQUIRES,
// NORVANE_EXCLUDES), and which functions take and release one
// (NORVANE_ACQUIRE, NORVANE_RELEASE). Clang checks them at compile time when
// asked to (-Wthread-safety); every other compiler sees nothing, so they cost
// nothing and change no code.
//
// std::mutex of libstdc++ carries no annotations, so the analysis cannot see
// it: a type that wants its locking checked holds a norvane::Mutex and locks
// it with norvane::MutexLock, which hold a std::mutex and behave exactly as
// std::mutex and std::lock_guard do. Neither is recursive; neither may be
// copied or moved. A thread that waits for a change under such a mutex uses
// norvane::CondVar, whose waits take the MutexLock held. The analysis does
// not look into a predicate a wait would call, so its loop is written out
// where the mutex is known to be held: `while (!ready_) cv_.wait(lock);`.
#ifndef NORVANE_CORE_THREAD_ANNOTATIONS_H_
#define NORVANE_CORE_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORVANE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a lock the analysis tracks.
#define NORVANE_CAPABILITY(name) NORVANE_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock for their lifetime.
#define NORVANE_SCOPED_CAPABILITY NORVANE_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only while the mutex is held.
#define NORVANE_GUARDED_BY(mutex) NORVANE_THREAD_ANNOTATION(guarded_by(mutex))
// On a pointer field: what it points to is touched only while the mutex is held.
#define NORVANE_PT_GUARDED_BY(mutex) NORVANE_THREAD_ANNOTATION(pt_guarded_by(mutex))
// On a function: the caller holds the mutex.
#define NORVANE_REQUIRES(...) NORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold the mutex (the function takes it).
#define NORVANE_EXCLUDES(...) NORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the mutex and returns holding it.
#define NORVANE_ACQUIRE(...) NORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it releases a mutex the caller held.
#define NORVANE_RELEASE(...) NORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it returns the mutex named (for accessors of a lock).
#define NORVANE_RETURN_CAPABILITY(mutex) NORVANE_THREAD_ANNOTATION(lock_returned(mutex))
// On a function whose locking the analysis cannot follow; use sparingly and
// say why at the use.
#define NORVANE_NO_THREAD_SAFETY_ANALYSIS NORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace norvane {

class NORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NORVANE_ACQUIRE() { mutex_.lock(); }
  void unlock() NORVANE_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;

  std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class NORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) NORVANE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() NORVANE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;

  Mutex& mutex_;
};

// std::condition_variable for a Mutex held by a MutexLock. A wait lets the
// mutex go while it sleeps and holds it again when it returns; as with
// std::condition_variable it may return without a notification.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // False when it returned because the deadline passed.
  bool wait_until(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    const bool notified = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return notified;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace norvane

#endif  // NORVANE_CORE_THREAD_ANNOTATIONS_H_
