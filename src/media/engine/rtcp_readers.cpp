/*
 * Turns the RTCP that comes back for our senders into calls on the caller's callbacks. MicFeedback
 * and VideoFeedback build handlers that look at one packet at a time; ReadRtcpLoop, or any other
 * source of packets, feeds them. The handlers keep nothing between packets but what they captured,
 * and the callbacks run on the thread that feeds them.
 */
#include "media/engine/rtcp_readers.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "rtc/rtp_transceiver.h"

namespace orvy::media {

namespace {

constexpr int kMostErrorsInARow = 100;

bool Ended(const Error& e) { return e.text() == rtc::kEndOfStream || e.text().find("closed pipe") != std::string::npos; }

}  // namespace

void ReadRtcpLoop(const RtcpRead& read, const RtcpHandler& handler) {
  int errors = 0;
  for (;;) {
    Result<std::vector<rtc::RtcpPacket>> batch = read();
    if (!batch.ok()) {
      // The end is tested first, so it returns whatever the count. Otherwise errors 1 to 100 in a
      // row are retried and the 101st returns.
      if (Ended(batch.error()) || ++errors > kMostErrorsInARow) return;
      continue;
    }
    errors = 0;
    if (!handler) continue;
    for (const rtc::RtcpPacket& p : *batch) handler(p);
  }
}

RtcpHandler MicFeedback(uint32_t ssrc, std::function<void(uint8_t)> store) {
  return [ssrc, store = std::move(store)](const rtc::RtcpPacket& packet) {
    const std::vector<rtc::ReceptionReport>* reports = nullptr;
    if (auto* sr = std::get_if<rtc::SenderReport>(&packet)) reports = &sr->reports;
    if (auto* rr = std::get_if<rtc::ReceiverReport>(&packet)) reports = &rr->reports;
    if (reports == nullptr) return;
    for (const rtc::ReceptionReport& r : *reports) {
      // One report can hold blocks about several streams, so the others are passed over. A stored
      // 64 means a quarter was lost.
      if (r.ssrc == ssrc) store(r.fraction_lost);
    }
  };
}

RtcpHandler VideoFeedback(std::function<void()> on_key, std::function<void(int64_t)> on_remb) {
  return [on_key = std::move(on_key), on_remb = std::move(on_remb)](const rtc::RtcpPacket& packet) {
    if (auto* remb = std::get_if<rtc::Remb>(&packet)) {
      // Clamped before the cast: a double past int64's range has no defined conversion.
      const double bps = std::clamp<double>(remb->bitrate, 0, static_cast<double>(kMostRembBps));
      if (on_remb) on_remb(static_cast<int64_t>(bps));
    } else if (std::holds_alternative<rtc::PictureLossIndication>(packet) ||
               std::holds_alternative<rtc::FullIntraRequest>(packet)) {
      if (on_key) on_key();
    }
  };
}

// Wall-clock time: it can jump when the system clock is set, so the difference of two calls is no
// reliable duration.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvy::media
