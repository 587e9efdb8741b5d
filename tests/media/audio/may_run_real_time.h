// Whether this process may make a thread round-robin real-time, tried on a thread of its
// own so the test's thread keeps its policy.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace orvy::media::testing {

inline bool MayRunRealTime() {
  bool may = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    may = pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0;
  }).join();
  return may;
}

}  // namespace orvy::media::testing
