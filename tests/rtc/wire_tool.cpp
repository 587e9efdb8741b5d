// Writes what our stack puts on the wire, and reads what other stacks put there, for the
// independent checks (tshark, aiortc, ffmpeg) driven by the scripts beside this file.
//
//   wire_tool samples <out.bin>           our RTP and RTCP; prints a JSON description
//   wire_tool payload <in.h264> <fps> <out.bin>   an Annex B stream (access units begin
//                                         with a delimiter) as RTP, plus a closing RR+BYE
//   wire_tool depayload <in.bin> <out.h264>       RTP packets back to Annex B
//   wire_tool answer <offer.sdp>          our answer, with a local track on the first audio
//                                         and the first video section that can carry one
//
// Packet files hold records of one kind byte ('P' RTP, 'C' RTCP), a 32-bit big-endian
// length and the datagram.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/sdp_answer.h"

namespace {

using orvy::rtc::RtcpPacket;
using orvy::rtc::RtpPacket;
using Bytes = std::vector<uint8_t>;
using nlohmann::ordered_json;

constexpr uint32_t kVideoSsrc = 0x5EED0001;
constexpr uint8_t kVideoPt = 102;

// The length goes out high byte first, whatever the machine's own order: 300 bytes are written as
// 00 00 01 2C. Depayload reads the same five-byte head.
void AppendRecord(Bytes& file, char kind, const Bytes& datagram) {
  file.push_back(uint8_t(kind));
  for (int s = 24; s >= 0; s -= 8) file.push_back(uint8_t(datagram.size() >> s));
  file.insert(file.end(), datagram.begin(), datagram.end());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// Replaces what out held. An empty file is a success with no bytes; a file that cannot be opened
// gives false.
bool ReadFile(const std::string& path, Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Returns the exit status, so a command can end by returning the result of Fail. The text goes to
// stderr because stdout carries the JSON or SDP that the scripts read.
int Fail(const std::string& text) {
  std::cerr << "wire_tool: " << text << "\n";
  return 1;
}

// Gives lengths, not contents, for the extensions and the payload. The numbers come from the
// struct and not from the marshalled bytes, so an error in Marshal shows as a difference.
ordered_json Describe(const RtpPacket& p) {
  ordered_json ext = ordered_json::array();
  for (const auto& e : p.header.extensions) ext.push_back({{"id", e.id}, {"len", e.payload.size()}});
  return {{"kind", "rtp"},          {"seq", p.header.sequence_number}, {"ts", p.header.timestamp},
          {"ssrc", p.header.ssrc},  {"pt", p.header.payload_type},     {"marker", p.header.marker},
          {"csrcs", p.header.csrcs}, {"padding", p.header.padding_size}, {"profile", p.header.extension_profile},
          {"ext", ext},             {"payload_len", p.payload.size()}};
}

// Builds packets from fixed values, writes their bytes and prints the same values as JSON. Records
// and descriptions correspond by position, three RTP packets first and then seven RTCP datagrams,
// so a datagram added here needs its description at the same place.
int Samples(const std::string& out_path) {
  Bytes file;
  ordered_json desc = ordered_json::array();

  // RTP: one-byte extensions (transport-wide sequence and mid) on Opus; two-byte ones with
  // CSRCs, marker and padding on video; a bare parity packet.
  std::vector<RtpPacket> rtp(3);
  auto header = [](uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker) {
    orvy::rtc::RtpHeader h;
    h.payload_type = pt;
    h.sequence_number = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    h.marker = marker;
    return h;
  };
  rtp[0].header = header(111, 65535, 3000, 0x11223344, false);
  (void)rtp[0].header.SetExtension(3, Bytes{0x01, 0x02});
  (void)rtp[0].header.SetExtension(4, Bytes{'0'});
  rtp[0].payload.assign(20, 0xAB);
  // The extension id 20 set below is above 14, the highest that the one-byte form can carry, so
  // this header needs the two-byte form.
  rtp[1].header = header(kVideoPt, 0, 90000, kVideoSsrc, true);
  rtp[1].header.csrcs = {1, 2};
  (void)rtp[1].header.SetExtension(20, Bytes{7, 8, 9});
  rtp[1].header.padding_size = 4;
  rtp[1].payload.assign(100, 0x41);
  rtp[2].header = header(118, 1, 90000, kVideoSsrc, false);
  rtp[2].payload.assign(50, 0x99);
  for (const auto& p : rtp) {
    AppendRecord(file, 'P', *p.Marshal());
    desc.push_back(Describe(p));
  }

  using namespace orvy::rtc;
  SenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntp_time = 0xE8A1B2C3D4E5F607ull;
  sr.rtp_time = 48000;
  sr.packet_count = 50;
  sr.octet_count = 5000;
  // 65600 is an extended sequence number, one cycle of 65536 plus 64, and 0xB2C3D4E5 is the middle
  // 32 bits of ntp_time above, the form in which a report block names a sender report.
  sr.reports = {{0x0BADCAFE, 12, 34, 65600, 7, 0xB2C3D4E5, 1234}};
  SourceDescription sdes{{{0x11223344, {{kSdesCname, "orvy-cname"}}}}};
  ReceiverReport rr;
  rr.ssrc = 0x11223344;
  // The second block has a cumulative loss of -2, which exercises the sign of the 24-bit field;
  // duplicates can make it negative.
  rr.reports = {{0x0BADCAFE, 64, 1000, 70000, 33, 0, 0}, {0x0BADBEEF, 0, -2, 5, 6, 7, 8}};
  std::vector<TwccArrival> arrivals;
  for (int i = 0; i < 20; ++i) arrivals.push_back({true, 4});  // a run
  // Fourteen mixed statuses, as many as a one-bit vector holds, with small deltas of 9. The seven
  // after them include large deltas and are as many as a two-bit vector holds, which brings the
  // total to 20 + 14 + 7 = 41.
  for (int bit : {0, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1}) arrivals.push_back({bit == 1, bit * 9});
  arrivals.push_back({false, 0});
  arrivals.push_back({true, 1000});  // large
  arrivals.push_back({true, -8});    // negative
  arrivals.push_back({true, 1});
  for (int i = 0; i < 3; ++i) arrivals.push_back({false, 0});
  auto twcc = BuildTwccFeedback(0x11223344, kVideoSsrc, 65530, 0x123456, 17, arrivals);
  if (!twcc) return Fail(twcc.error().text());
  // One pair names a packet and, by its mask, the 16 after it: 100 reaches 101 to 116, so 102 is a
  // bit in its mask, while 117 just misses and starts a pair, as does 200.
  GenericNack nack{0x11223344, kVideoSsrc, GenericNack::PairsFor(std::vector<uint16_t>{100, 102, 117, 200})};
  PictureLossIndication pli{0x11223344, kVideoSsrc};
  // 2500000 is 156250 * 16, so it fits REMB's 18-bit mantissa with an exponent and loses nothing
  // to rounding.
  Remb remb{0x11223344, 2500000, {kVideoSsrc}};
  FullIntraRequest fir{0x11223344, 0, {{kVideoSsrc, 3}}};
  Goodbye bye{{0x11223344}, "done"};
  std::vector<std::vector<RtcpPacket>> datagrams = {{sr, sdes}, {rr}, {*twcc}, {nack}, {pli, remb}, {fir}, {bye}};
  for (const auto& d : datagrams) {
    auto bytes = MarshalRtcp(d);
    if (!bytes) return Fail(bytes.error().text());
    AppendRecord(file, 'C', *bytes);
  }
  // What the scripts assert, in datagram order.
  desc.push_back({{"kind", "rtcp"}, {"types", {200, 202}}, {"sr_ssrc", sr.ssrc}, {"packets", sr.packet_count},
                  {"octets", sr.octet_count}, {"block_ssrc", 0x0BADCAFE}, {"fraction", 12}, {"lost", 34},
                  {"cname", "orvy-cname"}});
  desc.push_back({{"kind", "rtcp"}, {"types", {201}}, {"fractions", {64, 0}}, {"lost", {1000, -2}},
                  {"highest", {70000, 5}}, {"jitter", {33, 6}}});
  ordered_json deltas = ordered_json::array();
  for (const auto& a : arrivals) {
    // A delta unit is 250 microseconds, so 4 becomes 1000, 1000 becomes 250000 and -8 becomes
    // -2000. Lost packets have no entry, which leaves 32 deltas for 41 statuses.
    if (a.received) deltas.push_back(a.delta * 250);
  }
  desc.push_back({{"kind", "rtcp"}, {"types", {205}}, {"fmt", 15}, {"base", 65530},
                  {"count", arrivals.size()}, {"ref", 0x123456}, {"fb_count", 17},
                  {"deltas_us", deltas}});
  desc.push_back({{"kind", "rtcp"}, {"types", {205}}, {"fmt", 1}, {"media", kVideoSsrc},
                  {"lost", {100, 102, 117, 200}}});
  desc.push_back({{"kind", "rtcp"}, {"types", {206, 206}}, {"media", kVideoSsrc}, {"remb", 2500000},
                  {"remb_ssrcs", {kVideoSsrc}}});
  desc.push_back({{"kind", "rtcp"}, {"types", {206}}, {"fmt", 4}, {"fir_ssrc", kVideoSsrc}, {"fir_seq", 3}});
  desc.push_back({{"kind", "rtcp"}, {"types", {203}}, {"sources", {0x11223344}}, {"reason", "done"}});

  if (!WriteFile(out_path, file)) return Fail("cannot write " + out_path);
  std::cout << desc.dump() << "\n";
  return 0;
}

int Payload(const std::string& in_path, int fps, const std::string& out_path) {
  Bytes stream;
  if (!ReadFile(in_path, stream)) return Fail("cannot read " + in_path);
  // Access units start at each delimiter; the payloader drops the delimiters itself.
  std::vector<std::pair<size_t, size_t>> aus;  // [begin, end) in the stream
  size_t pos = orvy::rtc::FindStartCode(stream, 0);
  size_t au_start = pos;
  while (pos < stream.size()) {
    size_t next = orvy::rtc::FindStartCode(stream, pos + 3);
    // The NAL header is the byte after the three of the start code. A delimiter closes the range
    // before it, except when it is the first start code, where that range would be empty. Units
    // ahead of the first delimiter form a range of their own.
    if (pos + 3 < stream.size() && orvy::rtc::NalType(stream[pos + 3]) == orvy::rtc::kNalAccessUnitDelimiter &&
        pos != au_start) {
      aus.push_back({au_start, pos});
      au_start = pos;
    }
    pos = next;
  }
  if (au_start < stream.size()) aus.push_back({au_start, stream.size()});

  // The sequence numbers wrap within the stream; the timestamps do not (ffmpeg stalls
  // for its jitter timeout at a timestamp wrap).
  orvy::rtc::RtpPacketizer packetizer(std::make_unique<orvy::rtc::H264Payloader>(1188), kVideoSsrc, kVideoPt,
                                      65500, 900000);
  Bytes file;
  size_t packets = 0;
  Bytes buf(1500);
  for (auto [b, e] : aus) {
    std::span<const uint8_t> au(stream.data() + b, e - b);
    // The timestamp step is one frame on the 90 kHz clock, in whole ticks: 3000 for 30 frames a
    // second, 3750 for 24. buf is reused by the callback, so each record gets its own copy of the
    // n bytes written.
    packetizer.Packetize(au, uint32_t(90000 / fps), [&](orvy::rtc::RtpHeader& h, std::span<const uint8_t> payload) {
      auto n = orvy::rtc::MarshalRtp(h, payload, buf);
      if (n) AppendRecord(file, 'P', Bytes(buf.begin(), buf.begin() + long(*n)));
      ++packets;
    });
  }
  // A compound datagram, as RFC 3550 wants it: an empty receiver report, then the BYE.
  orvy::rtc::ReceiverReport rr;
  rr.ssrc = kVideoSsrc;
  auto bye = orvy::rtc::MarshalRtcp(std::vector<RtcpPacket>{rr, orvy::rtc::Goodbye{{kVideoSsrc}, ""}});
  AppendRecord(file, 'C', *bye);
  if (!WriteFile(out_path, file)) return Fail("cannot write " + out_path);
  std::cout << ordered_json{{"access_units", aus.size()}, {"packets", packets}}.dump() << "\n";
  return 0;
}

int Depayload(const std::string& in_path, const std::string& out_path) {
  Bytes file;
  if (!ReadFile(in_path, file)) return Fail("cannot read " + in_path);
  // Sort by extended sequence number: loopback keeps order, but the oracle should not
  // depend on it.
  std::map<int64_t, RtpPacket> ordered;
  int64_t highest = -1;
  // A record head takes five bytes, so an empty file gives no packets. RTCP records are stepped
  // over by their length.
  for (size_t i = 0; i + 5 <= file.size();) {
    uint32_t len = uint32_t(file[i + 1]) << 24 | uint32_t(file[i + 2]) << 16 | uint32_t(file[i + 3]) << 8 | file[i + 4];
    if (i + 5 + len > file.size()) return Fail("truncated record");
    if (file[i] == 'P') {
      auto p = RtpPacket::Parse(std::span<const uint8_t>(file.data() + i + 5, len));
      if (!p) return Fail(p.error().text());
      // Unwraps the 16-bit number by its signed distance to the highest so far. With 65535 first,
      // ext is 131071, and a following 0 lies at distance 1, so 131072. The first packet starts
      // one cycle up so that earlier ones arriving late still get a positive key: after a first 2,
      // at 65538, a 65535 becomes 65535.
      int64_t ext = highest < 0 ? p->header.sequence_number + 65536
                                : highest + int16_t(p->header.sequence_number - uint16_t(highest));
      highest = std::max(highest, ext);
      // emplace keeps the first packet under a key, so a duplicate is dropped and not counted.
      ordered.emplace(ext, std::move(*p));
    }
    i += 5 + len;
  }
  Bytes out;
  std::vector<std::span<const uint8_t>> frame;
  size_t frames = 0;
  // Turns the gathered payloads into one access unit. An empty frame counts as success, because a
  // marker and the next change of timestamp both ask for a flush and the second finds nothing
  // left.
  auto flush = [&]() -> bool {
    if (frame.empty()) return true;
    auto au = orvy::rtc::DepacketizeH264(frame);
    if (!au) {
      std::cerr << "wire_tool: " << au.error().text() << "\n";
      return false;
    }
    out.insert(out.end(), au->begin(), au->end());
    frame.clear();
    ++frames;
    return true;
  };
  uint32_t ts = 0;
  bool have_ts = false;
  for (const auto& [seq, p] : ordered) {
    // The change of timestamp ends a frame whose marker packet was lost; for the last frame the
    // flush after the loop does it.
    if (have_ts && p.header.timestamp != ts && !flush()) return 1;
    ts = p.header.timestamp;
    have_ts = true;
    frame.emplace_back(p.payload);
    if (p.header.marker && !flush()) return 1;
  }
  if (!flush()) return 1;
  if (!WriteFile(out_path, out)) return Fail("cannot write " + out_path);
  std::cout << ordered_json{{"packets", ordered.size()}, {"frames", frames}}.dump() << "\n";
  return 0;
}

int AnswerOffer(const std::string& path) {
  Bytes text;
  if (!ReadFile(path, text)) return Fail("cannot read " + path);
  using namespace orvy::rtc;
  auto offer = SessionDescription::Parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!offer) return Fail(offer.error().text());
  // The registry as the engine fills it for a voice connection.
  MediaRegistry registry;
  if (auto s = registry.RegisterDefaultCodecs(); !s) return Fail(s.error().text());
  if (auto s = registry.RegisterParityCodec(); !s) return Fail(s.error().text());
  for (MediaKind k : {MediaKind::audio, MediaKind::video}) {
    (void)registry.RegisterHeaderExtension(k, kTransportCcUri);
    registry.RegisterFeedback(k, {"transport-cc", ""});
  }
  registry.RegisterFeedback(MediaKind::video, {"nack", ""});
  registry.RegisterFeedback(MediaKind::video, {"nack", "pli"});
  for (auto uri : {kMidUri, kRidUri, kRepairedRidUri}) (void)registry.RegisterHeaderExtension(MediaKind::video, uri);

  LocalTransport local;
  local.ice_ufrag = "OrvyUfrag";
  local.ice_pwd = "OrvyPasswordOrvyPassword";
  auto fp = Fingerprint::Parse(
      "sha-256 3C:4F:69:0E:7A:2B:11:9D:58:C0:E2:35:AB:71:04:DE:99:6A:13:F7:80:2C:5B:4E:D1:07:36:A8:C9:EF:52:1D");
  local.fingerprint = *fp;
  local.cname = "orvy";
  local.candidates.push_back(*IceCandidate::Parse("candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"));
  // One slot for each section of the offer, in its order; an empty slot means no local track
  // there.
  std::vector<std::optional<LocalTrack>> tracks(offer->media.size());
  bool audio = false, video = false;
  for (size_t i = 0; i < offer->media.size(); ++i) {
    auto kind = offer->media[i].media_kind();
    // A section without a kind also points at video here, but the next line tests kind first and
    // skips it before the flag is read. With audio, video, audio offered, the third section gets
    // no track.
    bool* taken = kind == MediaKind::audio ? &audio : &video;
    if (!kind || *taken || !Receives(offer->media[i].direction)) continue;
    *taken = true;
    tracks[i] = LocalTrack{*kind, "orvy-stream", *kind == MediaKind::audio ? "orvy-audio" : "orvy-video",
                           *kind == MediaKind::audio ? 1111u : 2222u};
  }
  auto answer = BuildAnswer(*offer, registry, local, tracks, 1234, 1);
  if (!answer) return Fail(answer.error().text());
  std::cout << answer->sdp.ToString();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The number of arguments has to match exactly; anything else ends in the usage text and status
  // 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "samples") return Samples(args[1]);
  if (args.size() == 4 && args[0] == "payload") return Payload(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 3 && args[0] == "depayload") return Depayload(args[1], args[2]);
  if (args.size() == 2 && args[0] == "answer") return AnswerOffer(args[1]);
  return Fail("usage: wire_tool samples <out> | payload <in.h264> <fps> <out> | depayload <in> <out.h264> | "
              "answer <offer.sdp>");
}
