#include "rtc/default_chain.h"

#include "rtc/nack_generator.h"
#include "rtc/nack_responder.h"
#include "rtc/receive_stats.h"
#include "rtc/receiver_reports.h"
#include "rtc/sender_reports.h"
#include "rtc/twcc_feedback.h"
#include "rtc/twcc_stamper.h"

namespace orvy::rtc {

std::vector<InterceptorFactory> DefaultInterceptors(CongestionControllerFactory estimator) {
  using std::chrono::milliseconds;
  std::vector<InterceptorFactory> chain;
  chain.push_back(TwccStamper::Factory());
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
