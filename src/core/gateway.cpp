// The gateway's start and stop. The loop itself (connect, identify, frames, back-off)
// arrives with the gateway; until then a start only replaces the cancel signal, so that
// sign-ins and sign-outs already call the right places.
#include "core/core.h"

namespace orvy::core {

void Core::StartGateway() {
  CancelPtr signal = CancelSignal::Make();
  CancelPtr old;
  {
    std::lock_guard lock(gw_mu_);
    old = std::exchange(gw_cancel_, signal);
    gw_send_fn_ = nullptr;
    gw_ready_ = false;
  }
  if (old) old->Cancel();
}

void Core::StopGateway() {
  CancelPtr old;
  {
    std::lock_guard lock(gw_mu_);
    old = std::exchange(gw_cancel_, nullptr);
    gw_send_fn_ = nullptr;
    gw_ready_ = false;
  }
  if (old) old->Cancel();
}

}  // namespace orvy::core
