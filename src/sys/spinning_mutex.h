#pragma once
// A mutex that spins a little before it sleeps (glibc's adaptive kind), for
// locks held a few hundred nanoseconds by threads on cores of their own:
// there a waiter that sleeps at once pays two system calls and a wake-up of
// its thread for a wait shorter than either. Meets the standard Lockable
// requirements, so std::lock_guard takes it.

#include <pthread.h>

namespace vantrel::sys {

class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace vantrel::sys
