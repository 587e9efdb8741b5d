// Our whole voice client for an independent media server: the real Engine (recording sides
// that decode for real), a real Core and the fake chat service's gateway, driven by
// engine_room.py over stdin/stdout with one JSON object per line each way. Every "VOICE_"
// frame the client sends through the gateway comes out; every frame that comes in goes to
// the client through the gateway. While the call's microphone track exists, a sealed
// 440 Hz Opus tone goes out on it.
//   in:  {"type":"frame","op","d"}  {"type":"join","channel"}  {"type":"leave"}
//        {"type":"keys","channel","epoch","leaf","keys":{leaf: hex}}  {"type":"heard"}
//        {"type":"estimate"}  {"type":"drop"} (the service drops the client's socket)
//   out: {"type":"ready"} (each READY)  {"type":"frame","op","d"}  {"type":"event","name","value"}
//        {"type":"joined","error"}  {"type":"left"}  {"type":"heard","frames","decoded","level"}
//        {"type":"estimate","target"}
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "engine_fakes.h"
#include "gateway_relay.h"
#include "media/engine.h"
#include "media/level.h"
#include "media/mic_sender.h"

using namespace orvy;
using namespace orvy::media;
using namespace std::chrono_literals;

namespace {

std::mutex out_mu;
void Out(const Json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

// What the engine decoded of the remote voices.
struct Heard {
  std::mutex mu;
  int64_t frames = 0;
  double level = -96;  // dBFS of the latest frame
};

FrameKey KeyFromHex(const std::string& hex) {
  FrameKey k{};
  for (size_t i = 0; i < k.size() && 2 * i + 1 < hex.size(); ++i) k[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return k;
}

// The microphone's stand-in: a 440 Hz tone, sealed by the call's FrameCrypt, every 20 ms
// on the call's microphone track of the moment.
void Tone(Engine& engine, const std::atomic<bool>& running) {
  std::shared_ptr<rtc::LocalRtpTrack> track;
  std::unique_ptr<MicSender> sender;
  std::vector<int16_t> pcm(960);
  int64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  while (running) {
    std::shared_ptr<rtc::LocalRtpTrack> now;
    {
      std::lock_guard lock(engine.mu());
      now = engine.fields().mic_track;
    }
    if (now != track) {
      track = now;
      sender.reset();
      if (track) {
        auto enc = media::OpusEncoder::Make(OpusPreset::voice, 0);
        if (enc.ok()) sender = std::make_unique<MicSender>(track, *enc, engine.crypt());
      }
    }
    if (sender && engine.crypt().Ready()) {
      for (size_t i = 0; i < pcm.size(); ++i, ++n) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(n) / 48000));
      sender->frame(pcm, GateAnswer{.open = true}, false, false);
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main() {
  orvy::media::testing::GatewayRelay relay(
      [](const std::string& op, const Json& value) { Out({{"type", "frame"}, {"op", op}, {"d", value}}); },
      [] { Out({{"type", "ready"}}); });
  orvy::media::testing::Journal journal;
  auto heard = std::make_shared<Heard>();
  core::Core core(core::CoreOptions{.emit = [](const std::string&, const Json&) {}});

  EngineOptions o;
  o.network.local_addresses = {"127.0.0.1"};
  o.network.allow_loopback = true;
  o.audio = [&journal](EngineServices& s) {
    auto side = std::make_unique<orvy::media::testing::RecordingAudio>(s, journal);
    side->decodes = true;
    return side;
  };
  o.share = [&journal](EngineServices& s) { return std::make_unique<orvy::media::testing::RecordingShare>(s, journal); };
  o.decode_tap = [heard](const std::string&, std::span<const int16_t> frame) {
    std::lock_guard lock(heard->mu);
    ++heard->frames;
    heard->level = levelDB(frame);
  };
  std::shared_ptr<Engine> engine = NewEngine(
      [&core](const std::string& op, const Json& value) { return core.GatewaySend(op, value); },
      [](const std::string& name, const Json& value) {
        if (name != "voice:levels") Out({{"type", "event"}, {"name", name}, {"value", value}});
      },
      std::move(o));
  relay.Wire(core, engine);
  core.StartGateway();

  std::atomic<bool> running{true};
  std::thread tone([&] { Tone(*engine, running); });
  std::vector<std::thread> leaves;

  std::string line;
  while (std::getline(std::cin, line)) {
    Json m = Json::parse(line, nullptr, false);
    if (m.is_discarded()) continue;
    const std::string type = m.value("type", "");
    if (type == "frame") {
      relay.Send(m["op"].get<std::string>(), m["d"]);
    } else if (type == "join") {
      Status st = engine->Join(m["channel"].get<std::string>());
      Out({{"type", "joined"}, {"error", st.ok() ? "" : st.error().text()}});
    } else if (type == "leave") {
      // The leave cue plays out first: the driver keeps reading meanwhile.
      leaves.emplace_back([engine] {
        engine->Leave();
        Out({{"type", "left"}});
      });
    } else if (type == "keys") {
      std::map<uint32_t, FrameKey> keys;
      for (const auto& [leaf, hex] : m["keys"].items()) keys[std::stoul(leaf)] = KeyFromHex(hex.get<std::string>());
      engine->VoiceFrameKeys(m["channel"].get<std::string>(), m["epoch"].get<uint64_t>(), m["leaf"].get<uint32_t>(),
                             keys);
    } else if (type == "heard") {
      std::lock_guard lock(heard->mu);
      Out({{"type", "heard"}, {"frames", heard->frames}, {"decoded", engine->voiceCounts().decoded.load()},
           {"level", heard->level}});
    } else if (type == "estimate") {
      std::optional<bwe::Snapshot> est = engine->estimate();
      Out({{"type", "estimate"}, {"target", est ? est->Target : 0}});
    } else if (type == "drop") {
      relay.Drop();
    }
  }
  running = false;
  tone.join();
  for (std::thread& t : leaves) t.join();
  core.StopGateway();
  engine->teardown();
  engine->Close();
  engine.reset();
  return 0;
}
