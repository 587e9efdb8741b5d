// The estimator's place in the send chain. Each local stream's RTP packets go down a
// chain of writers; the estimator puts one of its own on top of the step that stamps the
// transport-wide sequence number, so the packet reaches it before the number exists.
// The header is passed by reference all the way down: the stamper below writes the
// number into this very object, and the estimator reads it there once the write below
// has returned.
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "rtc/rtp_packet.h"

namespace orvy::bwe {

// The transport-wide congestion-control sequence-number header extension.
inline constexpr std::string_view kTransportWideUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Per-packet values that steps of the chain hand to each other; copied with a paced
// packet. Empty means none.
using Attributes = std::unordered_map<std::string, std::any>;

// One step of the send chain: writes a packet and answers the bytes written or an error.
// `header` may be changed by the steps below.
class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  virtual Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                               const Attributes& attrs) = 0;
};

struct HeaderExtension {
  std::string uri;
  uint8_t id = 0;
};

// What the stack knows of a local stream when it binds it.
struct StreamInfo {
  std::string mime_type;  // e.g. "video/H264", "audio/opus"
  uint32_t ssrc = 0;
  std::vector<HeaderExtension> header_extensions;  // as negotiated

  // The negotiated id of the extension with this URI, 0 when there is none.
  uint8_t ExtensionId(std::string_view uri) const {
    for (const HeaderExtension& e : header_extensions) {
      if (e.uri == uri) return e.id;
    }
    return 0;
  }
};

// What the pacer calls for each packet it lets go: the writer step that sends it on and
// records it. The resend flag travels with the packet.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual Result<size_t> Send(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                              const Attributes& attrs, bool resend) = 0;
};

}  // namespace orvy::bwe
