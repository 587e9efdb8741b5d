/*
 * Builds the two halves of a connection's media setup: the registry of what may be negotiated, and
 * the ordered list of factories for the steps that process packets. A registration that returns a
 * failing status ends the registry and passes its error on.
 */
#include "rtc/default_chain.h"

#include "rtc/nack_generator.h"
#include "rtc/nack_responder.h"
#include "rtc/receive_stats.h"
#include "rtc/receiver_reports.h"
#include "rtc/sender_reports.h"
#include "rtc/twcc_feedback.h"
#include "rtc/twcc_stamper.h"

namespace orvy::rtc {

Result<MediaRegistry> DefaultMediaRegistry(bool no_parity) {
  MediaRegistry r;
  if (Status s = r.RegisterDefaultCodecs(); !s.ok()) return s.error();
  if (!no_parity) {
    if (Status s = r.RegisterParityCodec(); !s.ok()) return s.error();
  }
  for (MediaKind kind : {MediaKind::audio, MediaKind::video}) {
    if (Status s = r.RegisterHeaderExtension(kind, kTransportCcUri); !s.ok()) return s.error();
    // Transport-wide numbering spans audio and video alike, so both kinds need the extension and
    // the feedback type that reports on it.
    r.RegisterFeedback(kind, {"transport-cc", ""});
  }
  for (std::string_view uri : {kMidUri, kRidUri, kRepairedRidUri}) {
    if (Status s = r.RegisterHeaderExtension(MediaKind::video, uri); !s.ok()) return s.error();
  }
  r.RegisterFeedback(MediaKind::video, {"nack", ""});
  // The second string is the feedback parameter, so this is an entry of its own beside the plain
  // "nack" above.
  r.RegisterFeedback(MediaKind::video, {"nack", "pli"});
  return r;
}

std::vector<InterceptorFactory> DefaultInterceptors(CongestionControllerFactory estimator) {
  using std::chrono::milliseconds;
  std::vector<InterceptorFactory> chain;
  chain.push_back(TwccStamper::Factory());
  // This has to follow the stamper directly, because the writer handed to the estimator as `next`
  // is meant to be the stamper's. An empty std::function tests false here; calling one later would
  // throw.
  if (estimator) chain.push_back(CongestionControlHook::Factory(std::move(estimator)));
  chain.push_back(NackResponder::Factory());
  chain.push_back(NackGenerator::Factory({.log_size = 2048, .interval = milliseconds(20), .max_nacks_per_packet = 12}));
  chain.push_back(ReceiverReports::Factory(milliseconds(1000)));
  chain.push_back(SenderReports::Factory(milliseconds(1000)));
  chain.push_back(ReceiveStats::Factory());
  chain.push_back(TwccFeedbackSender::Factory(milliseconds(50)));
  return chain;
}

}  // namespace orvy::rtc
