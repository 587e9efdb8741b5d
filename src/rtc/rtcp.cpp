/*
 * Translates between RTCP datagrams and lists of typed packets, and names the streams a packet
 * concerns. Parsing walks the datagram header by header: `ParseRtcp` cuts out one packet,
 * `ParseOne` picks the body parser by type, and `Typed` brings the differing results to one form.
 * Marshalling goes the other way, visiting the variant and appending each packet to a shared
 * buffer. An error in either direction ends the whole operation, whereas an unsupported type is
 * passed over.
 */
#include "rtc/rtcp.h"

#include "rtc/rtcp_parts.h"

namespace orvy::rtc {
namespace {

using MaybePacket = std::optional<RtcpPacket>;

// A typed packet (or its error) as one entry of a datagram.
template <class T>
Result<MaybePacket> Typed(Result<T> p) {
  if (!p) return std::move(p).error();
  return MaybePacket(std::move(*p));
}

// One packet of a compound datagram; nullopt for types this stack skips.
Result<MaybePacket> ParseOne(const RtcpHeader& h, std::span<const uint8_t> packet) {
  // Runs before the type is looked at, so bad padding fails the datagram even in a packet that
  // would be skipped.
  auto body = RtcpBody(packet, h);
  if (!body) return body.error();
  switch (h.type) {
    case kRtcpSenderReport: return Typed(ParseSenderReport(h, *body));
    case kRtcpReceiverReport: return Typed(ParseReceiverReport(h, *body));
    case kRtcpSourceDescription: return Typed(ParseSourceDescription(h, *body));
    case kRtcpGoodbye: return Typed(ParseGoodbye(h, *body));
    case kRtcpTransportFeedback:
      // For feedback the count field holds the message format, which has meaning only together
      // with the packet type: 1 is a generic NACK here but a picture loss indication under payload
      // feedback.
      if (h.count == kFmtGenericNack) return Typed(ParseGenericNack(*body));
      // This parser takes the whole packet, header included, while the others get the body with
      // its padding removed.
      if (h.count == kFmtTransportCc) return Typed(TwccFeedback::Parse(packet));
      return MaybePacket();
    case kRtcpPayloadFeedback:
      if (h.count == kFmtPictureLoss) return Typed(ParsePictureLoss(*body));
      if (h.count == kFmtFullIntraRequest) return Typed(ParseFullIntraRequest(*body));
      if (h.count == kFmtApplicationLayer) {
        auto remb = ParseRemb(*body);  // other application feedback is skipped
        if (!remb) return remb.error();
        // Three outcomes are nested here: an error, feedback that is not REMB, and a REMB packet.
        // The double dereference below unwraps the result and then the optional.
        if (!*remb) return MaybePacket();
        return MaybePacket(std::move(**remb));
      }
      return MaybePacket();
    default:
      return MaybePacket();
  }
}

// Merges several lambdas into one visitor by inheriting their call operators. The visits below
// have no catch-all, so a packet type added to the variant without a matching lambda does not
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> datagram) {
  std::vector<RtcpPacket> out;
  // Without this check the loop would not run and an empty datagram would pass as a valid empty
  // list.
  if (datagram.empty()) return Error("rtcp: empty datagram");
  while (!datagram.empty()) {
    auto h = ParseRtcpHeader(datagram);
    if (!h) return h.error();
    // The header parse has already checked that this size fits. It is at least 4 bytes, so each
    // pass shortens the datagram and the loop ends.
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
    // The buffer is local, so packets already written are discarded with it and the caller gets no
    // partial datagram.
    if (!s) return std::move(s).error();
  }
  return out;
}

// Repeated SSRCs are not removed: a sender report with two blocks about the same stream lists it
// twice.
std::vector<uint32_t> DestinationSsrcs(const RtcpPacket& packet) {
  std::vector<uint32_t> out;
  std::visit(Overloaded{
                 [&](const SenderReport& p) {
                   for (const auto& b : p.reports) out.push_back(b.ssrc);
                   out.push_back(p.ssrc);
                 },
                 [&](const ReceiverReport& p) {
                   // The reporter's own SSRC is left out, unlike the sender's in a sender report.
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
