#include <array>
#include <string_view>

#include "internal/webm/ebml.h"
#include "internal/webm/webm.h"

namespace orvy::webm {
namespace {

using ebml::Bytes;

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kCues = 0x1C53BB6B;

// A cluster holds at most this much time, so block times fit their signed 16 bits.
constexpr int64_t kClusterMs = 5000;
constexpr std::string_view kApp = "Orvy";

struct Cluster {
  int64_t at = 0;  // ms
  Bytes body;      // the Timestamp, then the blocks
};

Bytes EbmlHeader() {
  Bytes body;
  ebml::PutUint(body, 0x4286, 1);  // EBMLVersion
  ebml::PutUint(body, 0x42F7, 1);  // EBMLReadVersion
  ebml::PutUint(body, 0x42F2, 4);  // EBMLMaxIDLength
  ebml::PutUint(body, 0x42F3, 8);  // EBMLMaxSizeLength
  ebml::PutString(body, 0x4282, "webm");
  ebml::PutUint(body, 0x4287, 4);  // DocTypeVersion
  ebml::PutUint(body, 0x4285, 2);  // DocTypeReadVersion
  Bytes out;
  ebml::PutElement(out, kEbml, body);
  return out;
}

Bytes Info(int64_t duration_ms) {
  Bytes body;
  ebml::PutUint(body, 0x2AD7B1, 1000000);  // TimestampScale: 1 ms per tick
  ebml::PutFloat(body, 0x4489, static_cast<double>(duration_ms));
  ebml::PutString(body, 0x4D80, kApp);  // MuxingApp
  ebml::PutString(body, 0x5741, kApp);  // WritingApp
  Bytes out;
  ebml::PutElement(out, kInfo, body);
  return out;
}

// The Opus identification header ("OpusHead"), little-endian as Ogg Opus defines it.
Bytes OpusHead(int channels, uint16_t pre_skip, uint32_t sample_rate) {
  Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
  h.push_back(static_cast<uint8_t>(pre_skip));
  h.push_back(static_cast<uint8_t>(pre_skip >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(sample_rate >> (8 * i)));
  h.insert(h.end(), {0, 0, 0});  // output gain 0, channel mapping family 0
  return h;
}

Bytes Tracks(int channels, uint16_t pre_skip, uint32_t sample_rate) {
  Bytes audio;
  ebml::PutFloat(audio, 0xB5, 48000.0);  // SamplingFrequency
  ebml::PutUint(audio, 0x9F, channels);
  Bytes entry;
  ebml::PutUint(entry, 0xD7, 1);    // TrackNumber
  ebml::PutUint(entry, 0x73C5, 1);  // TrackUID
  ebml::PutUint(entry, 0x83, 2);    // TrackType: audio
  ebml::PutUint(entry, 0x9C, 0);    // FlagLacing
  ebml::PutString(entry, 0x86, "A_OPUS");
  ebml::PutElement(entry, 0x63A2, OpusHead(channels, pre_skip, sample_rate));
  ebml::PutUint(entry, 0x56AA, uint64_t{pre_skip} * 1000000000 / 48000);  // CodecDelay, ns
  ebml::PutUint(entry, 0x56BB, 80000000);  // SeekPreRoll: 80 ms, as Opus asks
  ebml::PutElement(entry, 0xE1, audio);
  Bytes tracks;
  ebml::PutElement(tracks, 0xAE, entry);
  Bytes out;
  ebml::PutElement(out, kTracks, tracks);
  return out;
}

// Durations were checked before, so every packet parses here.
std::vector<Cluster> Clusters(std::span<const Packet> packets) {
  std::vector<Cluster> clusters;
  int64_t before = 0;  // samples ahead of the packet, pre-skip included
  for (const Packet& p : packets) {
    int64_t at = before * 1000 / 48000;
    before += Samples(p).value();
    if (clusters.empty() || at - clusters.back().at >= kClusterMs) {
      clusters.push_back({at, {}});
      ebml::PutUint(clusters.back().body, 0xE7, at);  // Timestamp
    }
    Cluster& c = clusters.back();
    // SimpleBlock: track 1, the time relative to the cluster, a key frame; written in place
    // as a long note has tens of thousands of them.
    auto rel = static_cast<uint16_t>(static_cast<int16_t>(at - c.at));
    ebml::PutId(c.body, 0xA3);
    ebml::PutSize(c.body, 4 + p.size());
    c.body.insert(c.body.end(),
                  {0x81, static_cast<uint8_t>(rel >> 8), static_cast<uint8_t>(rel), 0x80});
    c.body.insert(c.body.end(), p.begin(), p.end());
  }
  return clusters;
}

Bytes Cues(const std::vector<Cluster>& clusters, std::span<const uint64_t> positions) {
  Bytes body;
  for (size_t i = 0; i < clusters.size(); ++i) {
    Bytes track;
    ebml::PutUint(track, 0xF7, 1);                  // CueTrack
    ebml::PutPosition(track, 0xF1, positions[i]);   // CueClusterPosition
    Bytes point;
    ebml::PutUint(point, 0xB3, clusters[i].at);     // CueTime
    ebml::PutElement(point, 0xB7, track);           // CueTrackPositions
    ebml::PutElement(body, 0xBB, point);            // CuePoint
  }
  Bytes out;
  ebml::PutElement(out, kCues, body);
  return out;
}

Bytes SeekHead(uint64_t info, uint64_t tracks, uint64_t cues) {
  Bytes body;
  const std::array<std::pair<uint32_t, uint64_t>, 3> targets = {
      {{kInfo, info}, {kTracks, tracks}, {kCues, cues}}};
  for (auto [id, position] : targets) {
    Bytes seek;
    const Bytes id_bytes = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    ebml::PutElement(seek, 0x53AB, id_bytes);    // SeekID
    ebml::PutPosition(seek, 0x53AC, position);  // SeekPosition
    ebml::PutElement(body, 0x4DBB, seek);
  }
  Bytes out;
  ebml::PutElement(out, kSeekHead, body);
  return out;
}

}  // namespace

Status Write(const Writer& writer, int channels, uint16_t pre_skip, uint32_t sample_rate,
             std::span<const Packet> packets) {
  if ((channels != 1 && channels != 2) || packets.empty()) return Error(kNotOpus);
  Result<int64_t> duration = Length(channels, pre_skip, sample_rate, packets);
  if (!duration) return duration.error();

  const Bytes info = Info(*duration);
  const Bytes tracks = Tracks(channels, pre_skip, sample_rate);
  const std::vector<Cluster> clusters = Clusters(packets);

  // Positions count from the Segment's data, which the seek head opens; its positions are
  // fixed-width, so its length is known before they are.
  const uint64_t info_at = SeekHead(0, 0, 0).size();
  const uint64_t tracks_at = info_at + info.size();
  std::vector<uint64_t> cluster_at;
  uint64_t next = tracks_at + tracks.size();
  for (const Cluster& c : clusters) {
    cluster_at.push_back(next);
    next += ebml::ElementLength(kCluster, c.body.size());
  }
  const Bytes cues = Cues(clusters, cluster_at);
  const Bytes seek_head = SeekHead(info_at, tracks_at, next);
  const uint64_t segment_size = next + cues.size();

  Bytes file = EbmlHeader();
  file.reserve(file.size() + ebml::ElementLength(kSegment, segment_size));
  ebml::PutId(file, kSegment);
  ebml::PutSize(file, segment_size);
  for (const Bytes* part : {&seek_head, &info, &tracks}) {
    file.insert(file.end(), part->begin(), part->end());
  }
  for (const Cluster& c : clusters) ebml::PutElement(file, kCluster, c.body);
  file.insert(file.end(), cues.begin(), cues.end());
  return writer(file);
}

}  // namespace orvy::webm
