// SoundMutex: a mutex for state that the sound threads share with ordinary ones (the
// mixer's queues, the ring of played samples). It lends its priority: a real-time sound
// thread waiting for it raises the ordinary thread that holds it, so a decoder that a busy
// machine preempted inside a push cannot keep the speakers waiting for its next turn.
#pragma once

#include <pthread.h>

namespace orvy::media {

class SoundMutex {
 public:
  SoundMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SoundMutex() { pthread_mutex_destroy(&mu_); }
  SoundMutex(const SoundMutex&) = delete;
  SoundMutex& operator=(const SoundMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }

 private:
  pthread_mutex_t mu_;
};

}  // namespace orvy::media
