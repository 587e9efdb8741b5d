// The per-type readers and writers behind ParseRtcp and MarshalRtcp (internal to rtc).
#pragma once

#include <optional>

#include "rtc/rtcp.h"

namespace orvy::rtc {

// Per-type readers and writers: the body is the packet without its header and padding.
Result<SenderReport> ParseSenderReport(const RtcpHeader& h, std::span<const uint8_t> body);
Result<ReceiverReport> ParseReceiverReport(const RtcpHeader& h, std::span<const uint8_t> body);
Result<SourceDescription> ParseSourceDescription(const RtcpHeader& h, std::span<const uint8_t> body);
Result<Goodbye> ParseGoodbye(const RtcpHeader& h, std::span<const uint8_t> body);
Result<PictureLossIndication> ParsePictureLoss(std::span<const uint8_t> body);
Result<FullIntraRequest> ParseFullIntraRequest(std::span<const uint8_t> body);
Result<GenericNack> ParseGenericNack(std::span<const uint8_t> body);
// REMB shares its format number with other application-layer feedback: answers an empty
// optional for a packet that is not REMB.
Result<std::optional<Remb>> ParseRemb(std::span<const uint8_t> body);

Status MarshalSenderReport(const SenderReport& p, std::vector<uint8_t>& out);
Status MarshalReceiverReport(const ReceiverReport& p, std::vector<uint8_t>& out);
Status MarshalSourceDescription(const SourceDescription& p, std::vector<uint8_t>& out);
Status MarshalGoodbye(const Goodbye& p, std::vector<uint8_t>& out);
Status MarshalPictureLoss(const PictureLossIndication& p, std::vector<uint8_t>& out);
Status MarshalFullIntraRequest(const FullIntraRequest& p, std::vector<uint8_t>& out);
Status MarshalRemb(const Remb& p, std::vector<uint8_t>& out);
Status MarshalGenericNack(const GenericNack& p, std::vector<uint8_t>& out);

}  // namespace orvy::rtc
