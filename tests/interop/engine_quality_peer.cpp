// The real media engine in a call with an independent media server, driven over stdin and
// stdout by the interop scripts, one JSON object per line each way. The lines stand in for
// the chat service's gateway and the page:
//   out: {"type":"send","op","value"} (what the engine sends to the service),
//        {"type":"emit","event","value"} (page events), {"type":"count","event","properties"}
//   in:  {"type":"join","channel_id"}, {"type":"frame","op","value"} (a "VOICE_" frame for
//        the engine), {"type":"leave"}; the end of the input closes the engine.
// The audio side stands in for the devices: while a call is up our microphone sends an Opus
// tone, unsealed, every 20 ms, and remote voices decode with Opus.
// Options: --loss-in P, --loss-out P (shares of the datagrams the tap drops each way),
// --quality-every S (the quality counters' period in seconds).
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "media/sides/absent_sides.h"
#include "media/engine/engine.h"
#include "media/audio/opus_codec.h"
#include "rtc/datagram_tap.h"
#include "rtc/peer_connection.h"
#include "rtc/receive_stats.h"
#include "rtc/track_local.h"

using namespace orvy;
using namespace orvy::media;
using namespace std::chrono_literals;

namespace {

std::mutex out_mu;
void Emit(const Json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

// Lock: mu_ guards track_ and encoder_; the tone's own numbers belong to its thread.
class ToneAudio final : public AbsentAudio {
 public:
  explicit ToneAudio(EngineServices& s) : AbsentAudio(s), thread_([this] { Run(); }) {}
  ~ToneAudio() override {
    stop_ = true;
    thread_.join();
  }

  Result<std::shared_ptr<media::OpusEncoder>> newOpusEncoder(int64_t bps) override {
    return media::OpusEncoder::Make(OpusPreset::voice, bps);
  }
  Result<std::unique_ptr<VoiceDecoder>> newOpusDecoder(int channels) override { return NewOpusDecoder(channels); }
  void beginCallLocked(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<media::OpusEncoder> encoder,
                       bool) override {
    std::lock_guard lock(mu_);
    track_ = std::move(track);
    encoder_ = std::move(encoder);
  }
  void endCallLocked(bool) override {
    std::lock_guard lock(mu_);
    track_ = nullptr;
    encoder_ = nullptr;
  }

 private:
  void Run() {
    std::vector<int16_t> pcm(960);
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      std::shared_ptr<rtc::LocalRtpTrack> track;
      std::shared_ptr<media::OpusEncoder> encoder;
      {
        std::lock_guard lock(mu_);
        track = track_;
        encoder = encoder_;
      }
      if (!track || !encoder) continue;
      for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * double(ts + i) / 48000));
      }
      auto packet = encoder->encode(pcm);
      if (!packet.ok()) continue;
      rtc::RtpHeader h;
      h.sequence_number = seq++;
      h.timestamp = ts;
      ts += 960;
      (void)track->WriteRtp(h, *packet);
    }
  }

  std::mutex mu_;
  std::shared_ptr<rtc::LocalRtpTrack> track_;
  std::shared_ptr<media::OpusEncoder> encoder_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The receive side as the engine and its connection see it: the remote voices the engine
// counts, the connection's remote tracks with their receive counts, and the secured
// transport's own counts.
Json Dump(Engine& engine) {
  std::shared_ptr<rtc::PeerConnection> pc;
  Json out{{"type", "dump"}};
  {
    std::lock_guard lock(engine.mu());
    pc = engine.fields().pc;
    out["voices"] = engine.fields().mic_ssrcs;
  }
  if (!pc) return out;
  out["state"] = std::string(rtc::PeerConnectionStateName(pc->ConnectionState()));
  out["registered"] = rtc::inbound_registry::Find(pc.get()) != nullptr;
  Json tracks = Json::array();
  for (const auto& receiver : pc->GetReceivers()) {
    std::shared_ptr<rtc::TrackRemote> track = receiver->track();
    if (!track) continue;
    Json t{{"ssrc", track->ssrc()}, {"stream", track->stream_id()}};
    if (auto in = pc->Inbound(track->ssrc())) {
      t["received"] = in->received;
      t["lost"] = in->lost;
    }
    tracks.push_back(std::move(t));
  }
  out["tracks"] = std::move(tracks);
  const rtc::DtlsSrtpTransport::Counts c = pc->TransportCounts();
  out["transport"] = Json{{"rtp_in", c.rtp_in}, {"rtcp_in", c.rtcp_in}, {"before_keys", c.before_keys},
                          {"refused", c.refused}};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double loss_in = 0, loss_out = 0;
  EngineOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--loss-in") loss_in = std::stod(argv[i + 1]);
    if (flag == "--loss-out") loss_out = std::stod(argv[i + 1]);
    if (flag == "--quality-every") options.quality_every = std::chrono::seconds(std::stoi(argv[i + 1]));
  }
  auto tap = std::make_shared<rtc::LossyLink>(26);
  tap->Set({.loss_in = loss_in, .loss_out = loss_out});
  options.network.local_addresses = {"127.0.0.1"};
  options.network.allow_loopback = true;
  options.network.tap = tap;
  options.audio = [](EngineServices& s) { return std::make_unique<ToneAudio>(s); };

  std::shared_ptr<Engine> engine = NewEngine(
      [](const std::string& op, const Json& value) -> Status {
        Emit(Json{{"type", "send"}, {"op", op}, {"value", value}});
        return Ok();
      },
      [](const std::string& event, const Json& value) {
        Emit(Json{{"type", "emit"}, {"event", event}, {"value", value}});
      },
      std::move(options));
  engine->SetCounter([](const std::string& event, const Json& properties) {
    Emit(Json{{"type", "count"}, {"event", event}, {"properties", properties}});
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    const std::string type = msg.value("type", "");
    if (type == "join") {
      if (Status st = engine->Join(msg.value("channel_id", "")); !st.ok()) {
        Emit(Json{{"type", "error"}, {"message", st.error().text()}});
      }
    } else if (type == "frame") {
      engine->HandleFrame(msg.value("op", ""), msg["value"]);
    } else if (type == "leave") {
      engine->Leave();
    } else if (type == "dump") {
      Emit(Dump(*engine));
    }
  }
  engine->Close();
  engine.reset();
  return 0;
}
