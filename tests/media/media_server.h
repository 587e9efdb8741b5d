// A stand-in for the service's media server, in process: real ICE, DTLS and SRTP on
// 127.0.0.1 (tests/rtc/fake_server.h), speaking the "VOICE_" signalling. Frames to the
// engine go out on a thread of the server's own, one at a time and in order, as the
// gateway's reader delivers them; what the engine sends comes in through OnSend.
//
// On "VOICE_JOIN" it offers its sections (when auto_offer, and only on the n-th join when
// offer_on_join is n): its candidates first as "VOICE_ICE", then the offer without them,
// so that the engine must queue them. It takes the answer and our trickled candidates.
// Each join after the first begins a new media session on the server's side, with ICE
// credentials of its own, as a rejoin's new connection needs; the offers it made stay
// at hand to be sent again late.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/base/engine_values.h"
#include "rtc/blocking_queue.h"
#include "rtc/fake_server.h"

namespace orvy::media::testing {

class MediaServer {
 public:
  using Deliver = std::function<void(const std::string& op, const Json& value)>;

  // On the given network thread (the engine's, in the tests: glib is not made to be
  // watched by the thread sanitiser across two loops).
  MediaServer(std::shared_ptr<rtc::GlibLoop> loop, std::vector<rtc::test::OfferSection> sections, Deliver deliver);
  ~MediaServer();
  // Hands the engine no more frames: returns once the frame being handed over is done.
  void Stop();

  // What the engine sends (the gateway's send).
  void OnSend(const std::string& op, const Json& value);
  // A frame for the engine, after those queued before it.
  void Frame(const std::string& op, Json value);
  // Queues the candidates and then the offer of the sections, with the given version.
  void Offer(int version = 1);
  // The offer text with its candidates, and the candidates as "VOICE_ICE" values.
  std::pair<std::string, std::vector<Json>> SplitOffer(int version) const;
  // Waits until every queued frame has been handled.
  bool Drain();

  void SetSections(std::vector<rtc::test::OfferSection> sections);
  // The current media session.
  std::shared_ptr<rtc::test::FakeServer> rtc() const;
  // The "VOICE_OFFER" values sent so far, oldest first.
  std::vector<Json> Offers() const;
  // "VOICE_JOIN"s received.
  int Joins() const;
  // From now on no datagram of any session goes either way: the path is dead.
  void DropMedia() { dead_->on = true; }
  std::atomic<bool> auto_offer{true};
  std::atomic<int> offer_on_join{0};  // 0: every join

 private:
  struct Dead : rtc::DatagramTap {
    std::atomic<bool> on{false};
    Verdict Judge(rtc::Way, std::span<const uint8_t>) override { return {.drop = on}; }
  };
  void Run();

  const Deliver deliver_;
  std::shared_ptr<rtc::GlibLoop> loop_;
  const std::shared_ptr<Dead> dead_ = std::make_shared<Dead>();
  mutable std::mutex mu_;  // guards everything below but the queue and the thread
  std::condition_variable handled_cv_;
  std::shared_ptr<rtc::test::FakeServer> server_;
  bool answered_ = false;  // the current session took its answer
  int joins_ = 0;
  std::vector<Json> offers_;
  std::vector<rtc::test::OfferSection> sections_;
  size_t queued_ = 0, handled_ = 0;
  rtc::BlockingQueue<std::pair<std::string, Json>> frames_{4096};
  std::thread thread_;
};

}  // namespace orvy::media::testing
