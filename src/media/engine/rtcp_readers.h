// The readers of the RTCP the media server sends about our own streams: the loop that
// reads one sender's batches, and the handlers that turn reports into what the engine acts
// on (the loss on our microphone, key-frame requests, bandwidth limits).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"
#include "rtc/rtcp.h"

namespace orvy::media {

using RtcpHandler = std::function<void(const rtc::RtcpPacket& packet)>;
using RtcpRead = std::function<Result<std::vector<rtc::RtcpPacket>>()>;

// Reads batches until the sender ends (end of stream or a closed pipe) or 101 errors come
// in a row (a good read starts the count again). Without a handler the batches are
// dropped; with one, each packet goes to it in order. Blocks: run it on a task.
void ReadRtcpLoop(const RtcpRead& read, const RtcpHandler& handler);

// Sender and receiver reports: each block about `ssrc` hands its fraction lost (256ths).
RtcpHandler MicFeedback(uint32_t ssrc, std::function<void(uint8_t fraction_lost)> store);

// A REMB's bitrate can say up to ~2.4e24 bits per second; what is above this is no limit
// at all, and reads as this.
inline constexpr int64_t kMostRembBps = 1'000'000'000'000;

// A picture-loss or full-intra request calls on_key; a REMB calls on_remb (when set) with
// its bitrate in bits per second, at most kMostRembBps.
RtcpHandler VideoFeedback(std::function<void()> on_key, std::function<void(int64_t bps)> on_remb);

// Now as Unix time in nanoseconds.
int64_t UnixNanos();

}  // namespace orvy::media
