#include "rtc/rtcp.h"

#include "rtc/rtcp_parts.h"

namespace orvy::rtc {
namespace {

// One packet of a compound datagram; nullopt for types this stack skips.
Result<std::optional<RtcpPacket>> ParseOne(const RtcpHeader& h, std::span<const uint8_t> packet) {
  using Out = std::optional<RtcpPacket>;
  auto body = RtcpBody(packet, h);
  if (!body) return body.error();
  switch (h.type) {
    case kRtcpSenderReport: {
      auto p = ParseSenderReport(h, *body);
      if (!p) return p.error();
      return Out(std::move(*p));
    }
    case kRtcpReceiverReport: {
      auto p = ParseReceiverReport(h, *body);
      if (!p) return p.error();
      return Out(std::move(*p));
    }
    case kRtcpSourceDescription: {
      auto p = ParseSourceDescription(h, *body);
      if (!p) return p.error();
      return Out(std::move(*p));
    }
    case kRtcpGoodbye: {
      auto p = ParseGoodbye(h, *body);
      if (!p) return p.error();
      return Out(std::move(*p));
    }
    case kRtcpTransportFeedback:
      if (h.count == kFmtGenericNack) {
        auto p = ParseGenericNack(*body);
        if (!p) return p.error();
        return Out(std::move(*p));
      }
      if (h.count == kFmtTransportCc) {
        auto p = TwccFeedback::Parse(packet);
        if (!p) return p.error();
        return Out(std::move(*p));
      }
      return Out();
    case kRtcpPayloadFeedback:
      if (h.count == kFmtPictureLoss) {
        auto p = ParsePictureLoss(*body);
        if (!p) return p.error();
        return Out(std::move(*p));
      }
      if (h.count == kFmtFullIntraRequest) {
        auto p = ParseFullIntraRequest(*body);
        if (!p) return p.error();
        return Out(std::move(*p));
      }
      if (h.count == kFmtApplicationLayer) {
        auto p = ParseRemb(*body);
        if (!p) return p.error();
        if (!*p) return Out();
        return Out(std::move(**p));
      }
      return Out();
    default:
      return Out();
  }
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> datagram) {
  std::vector<RtcpPacket> out;
  if (datagram.empty()) return Error("rtcp: empty datagram");
  while (!datagram.empty()) {
    auto h = ParseRtcpHeader(datagram);
    if (!h) return h.error();
    auto packet = datagram.first(h->PacketSize());
    auto p = ParseOne(*h, packet);
    if (!p) return p.error();
    if (*p) out.push_back(std::move(**p));
    datagram = datagram.subspan(packet.size());
  }
  return out;
}

Status MarshalRtcp(const RtcpPacket& packet, std::vector<uint8_t>& out) {
  return std::visit(Overloaded{
                        [&](const SenderReport& p) { return MarshalSenderReport(p, out); },
                        [&](const ReceiverReport& p) { return MarshalReceiverReport(p, out); },
                        [&](const SourceDescription& p) { return MarshalSourceDescription(p, out); },
                        [&](const Goodbye& p) { return MarshalGoodbye(p, out); },
                        [&](const PictureLossIndication& p) { return MarshalPictureLoss(p, out); },
                        [&](const FullIntraRequest& p) { return MarshalFullIntraRequest(p, out); },
                        [&](const Remb& p) { return MarshalRemb(p, out); },
                        [&](const GenericNack& p) { return MarshalGenericNack(p, out); },
                        [&](const TwccFeedback& p) { return p.MarshalTo(out); },
                    },
                    packet);
}

Result<std::vector<uint8_t>> MarshalRtcp(std::span<const RtcpPacket> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    auto s = MarshalRtcp(p, out);
    if (!s) return std::move(s).error();
  }
  return out;
}

std::vector<uint32_t> DestinationSsrcs(const RtcpPacket& packet) {
  std::vector<uint32_t> out;
  std::visit(Overloaded{
                 [&](const SenderReport& p) {
                   for (const auto& b : p.reports) out.push_back(b.ssrc);
                   out.push_back(p.ssrc);
                 },
                 [&](const ReceiverReport& p) {
                   for (const auto& b : p.reports) out.push_back(b.ssrc);
                 },
                 [&](const SourceDescription& p) {
                   for (const auto& c : p.chunks) out.push_back(c.source);
                 },
                 [&](const Goodbye& p) { out = p.sources; },
                 [&](const PictureLossIndication& p) { out.push_back(p.media_ssrc); },
                 [&](const FullIntraRequest& p) {
                   for (const auto& e : p.entries) out.push_back(e.ssrc);
                 },
                 [&](const Remb& p) { out = p.ssrcs; },
                 [&](const GenericNack& p) { out.push_back(p.media_ssrc); },
                 [&](const TwccFeedback& p) { out.push_back(p.media_ssrc); },
             },
             packet);
  return out;
}

}  // namespace orvy::rtc
