#pragma once
// std::mutex as a lock that the thread-safety annotations can name (thread_annotations.h:
// libstdc++'s carry none), and the scoped holder that takes it. shared_locks.h has the same
// for std::shared_mutex.
#include <mutex>

#include "thread_annotations.h"

namespace qm {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. It may give the lock up and take it again, and it waits on a
// std::condition_variable with it: the wait gives the lock up meanwhile and holds it again on
// return, so a caller waits in a loop on what it waits for, read under the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  template <typename ConditionVariable>
  void wait(ConditionVariable& cv) {
    cv.wait(lock_);
  }
  // std::cv_status::timeout once `deadline` has passed.
  template <typename ConditionVariable, typename TimePoint>
  auto wait_until(ConditionVariable& cv, const TimePoint& deadline) {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qm
