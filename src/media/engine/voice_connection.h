// The call's peer connection: everything about it that does not depend on the offer. The
// codecs we accept, the processing chain with its congestion-control step (the
// connection's own bandwidth estimator) and the network's test switches. No ICE servers:
// we gather only what needs no server and reach the media server at the candidates it
// signals.
#pragma once

#include <memory>

#include "common/result.h"
#include "internal/bwe/estimator.h"
#include "rtc/glib_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/peer_connection.h"

namespace orvy::media {

struct VoiceConnection {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<bwe::Estimator> est;  // built with the connection's chain, in hand on return
};

// The estimator's settings, the same for every connection: a 6 Mbit/s start (no feedback
// is needed to reach it), 250 kbit/s to 64 Mbit/s, paced at 2.5 times the target, key
// frames (parity never counts) paced at the target, overflow remembered, its own clock.
bwe::Config VoiceEstimatorConfig();

// `network` carries the test switches (addresses, loopback, the datagram tap); the
// program passes none. `no_parity` leaves the parity codec out.
Result<VoiceConnection> newVoicePeerConnection(std::shared_ptr<rtc::GlibLoop> loop,
                                               const rtc::IceTransport::Options& network, bool no_parity);

}  // namespace orvy::media
