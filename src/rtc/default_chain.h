// The processing chain every voice connection uses, in the order the steps are added:
//   1 transport-wide sequence numbers (innermost)   5 receiver reports (1 s)
//   2 congestion control (the estimator)            6 sender reports (1 s)
//   3 NACK responder (4096 packets)                 7 receive statistics
//   4 NACK generator (2048, 20 ms, 12 times)        8 transport-wide feedback (50 ms)
#pragma once

#include <vector>

#include "rtc/congestion_control.h"
#include "rtc/interceptor.h"
#include "rtc/media_registry.h"

namespace orvy::rtc {

// What every voice connection accepts: the stack's default codec table, the parity
// codec unless `no_parity`, the transport-wide extension and feedback for audio and
// video, the stream-identification extensions and NACK feedback (plain and PLI) for video.
Result<MediaRegistry> DefaultMediaRegistry(bool no_parity);

// Without an estimator factory the congestion-control step is left out.
std::vector<InterceptorFactory> DefaultInterceptors(CongestionControllerFactory estimator);

}  // namespace orvy::rtc
