// Our side of a call with an independent peer, driven over stdin/stdout by the interop
// scripts: one JSON object per line each way.
//   in:  {"type":"offer","sdp"}  {"type":"candidate","candidate":{…}}  {"type":"stats"}
//        {"type":"loss","in","out"} (the tap's loss from now on)  {"type":"close"}
//   out: {"type":"answer","sdp"}  {"type":"candidate","candidate":{…}}  {"type":"state","state"}
//        {"type":"track","kind","stream_id","ssrc"}  {"type":"track_ended","kind"}  {"type":"stats",…}
//        {"type":"closed"}
// Options: --send-audio (an Opus tone), --send-mic FILE (48 kHz mono s16 samples through our
// microphone sender, frames unsealed as on a stage; --mic-shut A:B shuts the gate for frames
// A to B-1 and the opening after it sends --mic-count N held frames first; "mic_done" {"frames"}
// when the file is over), --send-video FILE (H.264 Annex B with access-unit
// delimiters, looped at 30 fps, jumping to the next IDR on a key-frame request),
// --skip-key (begin the video after its first access unit),
// --record-video FILE (the received H.264), --loss-in P, --loss-out P (the datagram tap).
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio/mic_sender.h"
#include "rtc/default_chain.h"
#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"
#include "rtc/peer_connection.h"
#include "stub_estimator.h"

using namespace orvy;
using namespace orvy::rtc;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::mutex out_mu;
void Emit(const json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

struct Options {
  bool send_audio = false;
  std::string send_mic;
  int mic_shut_from = -1, mic_shut_to = -1, mic_count = 2;
  bool skip_key = false;
  std::string send_video, record_video;
  double loss_in = 0, loss_out = 0;
};

// Access units of an Annex B file, split at its access-unit delimiters.
std::vector<std::vector<uint8_t>> ReadAccessUnits(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::vector<uint8_t>> units;
  std::vector<size_t> starts;
  size_t pos = 0;
  while ((pos = FindStartCode(data, pos)) < data.size()) {
    size_t unit = pos + 3;
    if (unit < data.size() && NalType(data[unit]) == kNalAccessUnitDelimiter) {
      starts.push_back(pos > 0 && data[pos - 1] == 0 ? pos - 1 : pos);
    }
    pos = unit;
  }
  starts.push_back(data.size());
  for (size_t i = 0; i + 1 < starts.size(); ++i) units.emplace_back(data.begin() + starts[i], data.begin() + starts[i + 1]);
  return units;
}

bool HasIdr(const std::vector<uint8_t>& au) {
  bool idr = false;
  ForEachAnnexBUnit(au, [&](std::span<const uint8_t> u) { idr = idr || (!u.empty() && NalType(u[0]) == kNalIdrSlice); });
  return idr;
}

struct Counters {
  std::atomic<int64_t> audio_packets{0}, video_packets{0}, video_frames{0}, late_video{0};
  std::atomic<int64_t> plis_received{0}, nacks_received{0}, keyframes_sent{0}, rr_fraction_max{0}, rr_count{0};
  std::atomic<double> audio_rms{0};
};

class Peer {
 public:
  explicit Peer(Options o) : options_(std::move(o)) {}

  bool Start() {
    loop_ = GlibLoop::Start("interop");
    PeerConnection::Options o = test::LoopbackOptions(loop_, estimator_);
    tap_ = std::make_shared<LossyLink>(11);
    tap_->Set({.loss_in = options_.loss_in, .loss_out = options_.loss_out});
    o.ice.tap = tap_;
    auto pc = PeerConnection::Create(std::move(o));
    if (!pc.ok()) {
      std::cerr << "peer: " << pc.error().text() << std::endl;
      return false;
    }
    pc_ = *pc;
    pc_->OnIceCandidate([](const std::optional<CandidateInit>& c) {
      if (!c) return;
      Emit({{"type", "candidate"},
            {"candidate", {{"candidate", c->candidate}, {"sdpMid", *c->sdp_mid}, {"sdpMLineIndex", *c->sdp_mline_index}}}});
    });
    pc_->OnConnectionStateChange(
        [](PeerConnectionState s) { Emit({{"type", "state"}, {"state", std::string(PeerConnectionStateName(s))}}); });
    pc_->OnTrack([this](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) { OnTrack(std::move(t)); });
    return true;
  }

  void OnOffer(const std::string& sdp) {
    if (Status s = pc_->SetRemoteDescription(sdp); !s.ok()) return Fail("offer: " + s.error().text());
    if (options_.send_audio && !audio_) {
      audio_ = *LocalSampleTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
      auto sender = pc_->AddTrack(audio_);
      if (!sender.ok()) return Fail("audio: " + sender.error().text());
      ReadRtcp(*sender, "audio");
      Spawn([this] { SendAudio(); });
    }
    if (!options_.send_mic.empty() && !mic_) {
      mic_ = *LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
      auto sender = pc_->AddTrack(mic_);
      if (!sender.ok()) return Fail("mic: " + sender.error().text());
      ReadRtcp(*sender, "audio");
      Spawn([this] { SendMic(); });
    }
    if (!options_.send_video.empty() && !video_) {
      video_ = *LocalRtpTrack::Create(
          {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
          "video", "camera");
      auto sender = pc_->AddTrack(video_);
      if (!sender.ok()) return Fail("video: " + sender.error().text());
      ReadRtcp(*sender, "video");
      Spawn([this] { SendVideo(); });
    }
    auto answer = pc_->CreateAnswer();
    if (!answer.ok()) return Fail("answer: " + answer.error().text());
    if (Status s = pc_->SetLocalDescription(*answer); !s.ok()) return Fail("local: " + s.error().text());
    Emit({{"type", "answer"}, {"sdp", pc_->LocalDescription()}});
  }

  void OnCandidate(const json& c) {
    CandidateInit init;
    init.candidate = c.value("candidate", "");
    if (Status s = pc_->AddIceCandidate(init); !s.ok()) {
      std::cerr << "peer: candidate " << init.candidate << ": " << s.error().text() << std::endl;
    }
  }

  json Stats() {
    json j = {{"type", "stats"},
              {"audio_packets", counters_.audio_packets.load()},
              {"audio_rms", counters_.audio_rms.load()},
              {"video_packets", counters_.video_packets.load()},
              {"video_frames", counters_.video_frames.load()},
              {"late_video", counters_.late_video.load()},
              {"plis_received", counters_.plis_received.load()},
              {"nacks_received", counters_.nacks_received.load()},
              {"keyframes_sent", counters_.keyframes_sent.load()},
              {"rr_fraction_max", counters_.rr_fraction_max.load()},
              {"rr_count", counters_.rr_count.load()},
              {"twcc_feedback", estimator_->feedback.load()},
              {"twcc_statuses", estimator_->feedback_statuses.load()},
              {"srtp_profile", pc_->srtp_profile() ? std::string(SrtpProfileName(*pc_->srtp_profile())) : ""},
              {"state", std::string(PeerConnectionStateName(pc_->ConnectionState()))}};
    auto rtt = pc_->RoundTrip();
    j["rtt_ms"] = rtt ? double(rtt->count()) / 1000.0 : -1.0;
    LossyLink::Counts c = tap_->counts();
    j["dropped_in"] = c.dropped_in;
    j["dropped_out"] = c.dropped_out;
    json inbound = json::object();
    for (const auto& r : pc_->GetReceivers()) {
      if (auto t = r->track()) {
        if (auto s = pc_->Inbound(t->ssrc())) {
          inbound[std::string(MediaKindName(t->kind()))] = {{"received", s->received}, {"lost", s->lost}, {"jitter", s->jitter}};
        }
      }
    }
    j["inbound"] = inbound;
    return j;
  }

  void Close() {
    stop_ = true;
    (void)pc_->Close();
    // The closed connection starts no more tracks, and every read has ended.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void SetLoss(double in, double out) { tap_->Set({.loss_in = in, .loss_out = out}); }

 private:
  void Fail(const std::string& what) { Emit({{"type", "error"}, {"message", what}}); }

  template <class Fn>
  void Spawn(Fn&& fn) {
    std::lock_guard lock(threads_mu_);
    threads_.emplace_back(std::forward<Fn>(fn));
  }

  void OnTrack(std::shared_ptr<TrackRemote> track) {
    std::string kind(MediaKindName(track->kind()));
    Emit({{"type", "track"}, {"kind", kind}, {"stream_id", track->stream_id()}, {"ssrc", track->ssrc()}});
    Spawn([this, track, kind] {
      if (track->kind() == MediaKind::audio) {
        ReadAudio(*track);
      } else {
        ReadVideo(*track);
      }
      Emit({{"type", "track_ended"}, {"kind", kind}});
    });
  }

  void ReadAudio(TrackRemote& track) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm(5760 * 2);
    for (;;) {
      auto p = track.ReadRtp();
      if (!p.ok()) break;
      ++counters_.audio_packets;
      int n = opus_decode(dec, p->payload.data(), int(p->payload.size()), pcm.data(), 5760, 0);
      if (n <= 0) continue;
      double sum = 0;
      for (int i = 0; i < n * 2; ++i) sum += double(pcm[i]) * pcm[i];
      counters_.audio_rms = std::sqrt(sum / (n * 2));
    }
    opus_decoder_destroy(dec);
  }

  // Assembles access units as a simple viewer does: the packets of one timestamp in
  // sequence order, complete when the marker has come and no number is missing. A frame
  // that cannot be completed asks for a key frame, at most every 500 ms.
  void ReadVideo(TrackRemote& track) {
    std::ofstream out;
    if (!options_.record_video.empty()) out.open(options_.record_video, std::ios::binary);
    auto last_pli = std::chrono::steady_clock::time_point();
    auto pli = [&] {
      auto now = std::chrono::steady_clock::now();
      if (now - last_pli < 500ms) return;
      last_pli = now;
      (void)pc_->WriteRtcp(std::vector<RtcpPacket>{PictureLossIndication{1, track.ssrc()}});
    };
    pli();
    bool started = false;
    uint16_t highest = 0;
    int64_t extended = 0;  // the highest number, unwrapped
    // Packets of the frame being assembled, by unwrapped sequence number.
    std::map<int64_t, RtpPacket> frame;
    std::optional<uint32_t> frame_ts;
    bool marker_seen = false;
    int64_t done = INT64_MIN;  // packets up to here belong to frames already over
    for (;;) {
      auto p = track.ReadRtp();
      if (!p.ok()) break;
      ++counters_.video_packets;
      uint16_t seq = p->header.sequence_number;
      int64_t at = extended + int16_t(uint16_t(seq - highest));
      if (!started || SequenceNewer(seq, highest)) {
        highest = seq;
        extended = at;
      } else {
        ++counters_.late_video;  // a repair (or a reordered packet)
      }
      started = true;
      if (at <= done) continue;  // late, of a frame already over
      if (frame_ts && *frame_ts != p->header.timestamp) {
        if (at < frame.begin()->first) continue;  // late, of a frame given up
        // A packet of a newer frame: the one being assembled is over, unfinished.
        done = at - 1;
        frame.clear();
        marker_seen = false;
        pli();
      }
      frame_ts = p->header.timestamp;
      frame.emplace(at, std::move(*p));
      marker_seen = marker_seen || frame.rbegin()->second.header.marker;
      if (!marker_seen) continue;
      int64_t first = frame.begin()->first, last = frame.rbegin()->first;
      if (last - first + 1 != int64_t(frame.size()) || !frame.rbegin()->second.header.marker ||
          (done != INT64_MIN && first != done + 1)) {
        continue;  // gaps still
      }
      std::vector<std::span<const uint8_t>> payloads;
      for (const auto& [n, q] : frame) payloads.push_back(q.payload);
      auto au = DepacketizeH264(payloads);
      done = last;
      frame.clear();
      frame_ts.reset();
      marker_seen = false;
      if (!au.ok()) {
        pli();
        continue;
      }
      ++counters_.video_frames;
      if (out) out.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
    }
  }

  void ReadRtcp(std::shared_ptr<RtpSender> sender, std::string kind) {
    Spawn([this, sender, kind] {
      for (;;) {
        auto batch = sender->ReadRtcp();
        if (!batch.ok()) break;
        for (const RtcpPacket& p : *batch) {
          if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) {
            ++counters_.plis_received;
            want_key_ = true;
          }
          if (std::holds_alternative<GenericNack>(p)) ++counters_.nacks_received;
          const std::vector<ReceptionReport>* blocks = nullptr;
          if (const auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
          if (const auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
          if (!blocks) continue;
          for (const ReceptionReport& b : *blocks) {
            if (b.ssrc != sender->ssrc()) continue;
            ++counters_.rr_count;
            if (b.fraction_lost > counters_.rr_fraction_max) counters_.rr_fraction_max = b.fraction_lost;
          }
        }
      }
    });
  }

  void SendAudio() {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    std::vector<int16_t> pcm(960 * 2);
    std::vector<uint8_t> packet(1500);
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (int i = 0; i < 960; ++i) {
        int16_t v = int16_t(8000 * std::sin(phase));
        phase += 2 * M_PI * 440 / 48000;
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      int n = opus_encode(enc, pcm.data(), 960, packet.data(), int(packet.size()));
      if (n > 0) (void)audio_->WriteSample(std::span<const uint8_t>(packet.data(), size_t(n)), 20ms);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    opus_encoder_destroy(enc);
  }

  // The file through a real microphone sender, paced at 20 ms a frame, with the gate as
  // scripted. The sender's FrameCrypt is in plain mode: frames go unsealed.
  void SendMic() {
    std::ifstream f(options_.send_mic, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    media::FrameCrypt crypt;
    crypt.SetPlain(true);
    auto encoder = media::NewOpusEncoder(0);
    if (!encoder.ok()) return Fail("mic: " + encoder.error().text());
    media::MicSender sender(mic_, *encoder, crypt);
    size_t frames = samples.size() / media::kOpusFrame;
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames && !stop_; ++i) {
      int n = static_cast<int>(i);
      bool shut = n >= options_.mic_shut_from && n < options_.mic_shut_to;
      media::GateAnswer gate{!shut, options_.mic_count, false};
      // As the capture chain does before every frame, with the voice ladder's floor.
      if (Status s = sender.tune(1, 64000, true); !s.ok()) return Fail("mic: " + s.error().text());
      sender.frame(std::span(samples).subspan(i * media::kOpusFrame, media::kOpusFrame), gate, false, false);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    Emit({{"type", "mic_done"}, {"frames", frames}});
  }

  void SendVideo() {
    auto units = ReadAccessUnits(options_.send_video);
    if (units.empty()) return Fail("no access units in " + options_.send_video);
    H264Payloader payloader(1188);
    uint16_t seq = 1000;
    uint32_t ts = 12345;
    // Mid-GOP: the receiver cannot decode until it asks for a key frame and gets one.
    size_t i = options_.skip_key ? 1 % units.size() : 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (want_key_.exchange(false)) {
        // Honour the request: on to the next unit that holds an IDR slice.
        size_t j = (i + 1) % units.size();
        while (!HasIdr(units[j])) j = (j + 1) % units.size();
        i = j;
      }
      if (HasIdr(units[i])) ++counters_.keyframes_sent;
      payloader.Payload(units[i], [&](std::span<const uint8_t> payload, bool marker) {
        RtpHeader h;
        h.sequence_number = seq++;
        h.timestamp = ts;
        h.marker = marker;
        (void)video_->WriteRtp(h, payload);
      });
      i = (i + 1) % units.size();
      ts += 3000;
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  }

  Options options_;
  std::shared_ptr<GlibLoop> loop_;
  std::shared_ptr<LossyLink> tap_;
  std::shared_ptr<test::StubEstimator> estimator_ = std::make_shared<test::StubEstimator>();
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<LocalSampleTrack> audio_;
  std::shared_ptr<LocalRtpTrack> video_;
  std::shared_ptr<LocalRtpTrack> mic_;
  Counters counters_;
  std::atomic<bool> stop_{false}, want_key_{false};
  std::mutex threads_mu_;  // guards threads_: tracks arrive on the loop thread
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--send-audio") o.send_audio = true;
    else if (a == "--send-video") o.send_video = value();
    else if (a == "--send-mic") o.send_mic = value();
    else if (a == "--mic-shut") {
      std::string span = value();
      auto colon = span.find(':');
      o.mic_shut_from = std::stoi(span.substr(0, colon));
      o.mic_shut_to = colon == std::string::npos ? o.mic_shut_from : std::stoi(span.substr(colon + 1));
    } else if (a == "--mic-count") o.mic_count = std::stoi(value());
    else if (a == "--record-video") o.record_video = value();
    else if (a == "--skip-key") o.skip_key = true;
    else if (a == "--loss-in") o.loss_in = std::stod(value());
    else if (a == "--loss-out") o.loss_out = std::stod(value());
  }
  Peer peer(o);
  if (!peer.Start()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    std::string type = msg.value("type", "");
    if (type == "offer") peer.OnOffer(msg.value("sdp", ""));
    else if (type == "candidate") peer.OnCandidate(msg["candidate"]);
    else if (type == "stats") Emit(peer.Stats());
    else if (type == "loss") peer.SetLoss(msg.value("in", 0.0), msg.value("out", 0.0));
    else if (type == "close") break;
  }
  peer.Close();
  Emit(peer.Stats());
  Emit({{"type", "closed"}});
  return 0;
}
