// Transport-wide feedback for incoming media: every 50 ms, tells the sender when each of
// its packets that carried a transport-wide number arrived (or that it did not), so that
// the sender's estimator can learn the path. One recorder covers every stream of the
// connection: the numbers are the sender's, shared by its streams.
//
// While packets come, the feedback goes out on the thread that reads them, with the first
// packet that finds the interval passed since the last feedback: the chain's timer woke
// its thread every interval for what the reading thread, awake for each packet anyway, can
// send. The timer stays for a sender that stops: it sends what is left once no feedback
// has gone for kBackstop intervals. Until a packet carries a number (a server may
// negotiate them and never send one) the timer does not wake for this step at all.
//
// Lock: `mu_` guards the recorder and the times; feedback is built under it and sent after.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "rtc/interceptor.h"
#include "rtc/twcc_recorder.h"

namespace orvy::rtc {

class TwccFeedbackSender final : public Interceptor {
 public:
  static InterceptorFactory Factory(std::chrono::milliseconds interval);
  TwccFeedbackSender(std::chrono::milliseconds interval, uint32_t sender_ssrc)
      : interval_(interval), recorder_(sender_ssrc) {}

  void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  std::chrono::milliseconds period() const override { return interval_; }
  void Tick(SteadyTime now) override;
  bool Ticking() override;
  SteadyTime NextTick(SteadyTime scheduled) override;

  static constexpr int kBackstop = 4;

 private:
  void Arrived(uint16_t sequence, SteadyTime arrival, uint32_t ssrc);
  static void Send(std::vector<TwccFeedback> feedback, RtcpWriter& writer);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  TwccRecorder recorder_;
  std::shared_ptr<RtcpWriter> writer_;
  // When feedback last went out; whether packets have sent it themselves (until then the
  // timer keeps its period).
  std::optional<SteadyTime> last_sent_;
  bool on_arrival_ = false;
  std::set<uint32_t> streams_;  // the bound streams that negotiated the numbers
  bool numbered_ = false;       // a packet carried one
};

}  // namespace orvy::rtc
