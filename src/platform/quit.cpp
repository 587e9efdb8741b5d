/*
 * Begin and Shutdown share one atomic flag: Begin sets it only once its hook agrees, Shutdown sets
 * it whether or not Begin ran.
 */
#include "platform/quit.h"

namespace orvy::platform {

bool QuitSequence::Begin(const std::function<bool()>& on_quit) {
  std::lock_guard lock(mu_);
  if (quitting_.load()) return false;
  // The hook runs with mu_ held, so it must not call Begin itself.
  if (on_quit && !on_quit()) return false;
  quitting_.store(true);
  return true;
}

void QuitSequence::Shutdown(const std::function<void()>& on_shutdown) {
  std::call_once(shutdown_, [&] {
    quitting_.store(true);
    if (on_shutdown) on_shutdown();
  });
}

}  // namespace orvy::platform
