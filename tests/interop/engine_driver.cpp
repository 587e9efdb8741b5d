// Our whole voice client for an independent media server: the real Engine (recording sides
// that decode for real), a real Core and the fake chat service's gateway, driven by
// engine_room.py over stdin/stdout with one JSON object per line each way. Every "VOICE_"
// frame the client sends through the gateway comes out; every frame that comes in goes to
// the client through the gateway. While the call's microphone track exists, a sealed
// 440 Hz Opus tone goes out on it. Every datagram of the call passes a lossy link.
//
// With --share the share side is the real one, on the X11 capture of an Xvfb of the
// driver's own with a box moving on it; each key-frame request of a share layer and each
// key frame handed to a layer's sender is traced on the driver's clock.
//
// With --watch the share side is the real one without a capture, for watching what others
// send: each "share:h264" picture is decoded by libavcodec, one decoder per stream key.
//   in:  {"type":"frame","op","d"}  {"type":"join","channel"}  {"type":"audience","channel"}
//        {"type":"leave"}  {"type":"keys","channel","epoch","leaf","keys":{leaf: hex}}
//        {"type":"heard"}  {"type":"estimate"}  {"type":"drop"} (the service drops the
//        client's socket)  {"type":"loss","in","out"} (shares of the datagrams dropped)
//        {"type":"share","max_height","fps"} (the first display)  {"type":"stop_share"}
//        {"type":"watch","primary","streams":[{"key","lines"}]}  {"type":"keyframe","key"}
//   out: {"type":"ready"} (each READY)  {"type":"frame","op","d"}  {"type":"event","name","value"}
//        {"type":"joined","error"}  {"type":"left"}  {"type":"heard","frames","decoded","level"}
//        {"type":"estimate","target"}  {"type":"loss","us"}  {"type":"shared","error"}
//        {"type":"stopped"}  {"type":"trace","what":"pli"|"key","layer","us"}
//        {"type":"watching"}  {"type":"keyframe","us"} (as the request is made)
//        {"type":"picture","user_id","seq","key","pictures","width","height","error","us"}
//        ("us": microseconds on the driver's steady clock)
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "engine_fakes.h"
#include "gateway_relay.h"
#include "internal/h264/access_unit.h"
#include "libav_decoder.h"
#include "media/share/capture_bridge.h"
#include "media/engine/engine.h"
#include "media/audio/level.h"
#include "media/audio/mic_sender.h"
#include "media/share/native_capture_x11.h"
#include "media/share/share_run.h"
#include "media/share/share_side.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"
#include "rtc/datagram_tap.h"
#include "timed_share.h"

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

int64_t Micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Trace(const char* what, int layer) { Out({{"type", "trace"}, {"what", what}, {"layer", layer}, {"us", Micros()}}); }

// The screen the driver shares: an Xvfb of its own, painted flat, with a box that moves
// and changes its colour fifteen times a second, so that fresh pictures keep coming.
class Screen {
 public:
  Screen() {
    if (!x_.display().empty()) painter_ = std::thread([this] { Paint(); });
  }
  ~Screen() {
    running_ = false;
    if (painter_.joinable()) painter_.join();
  }
  const std::string& display() const { return x_.display(); }

 private:
  void Paint() {
    orvy::testing::XConn c(xcb_connect(x_.display().c_str(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    const xcb_gcontext_t gc = xcb_generate_id(c.get());
    const uint32_t grey = 0x404850;
    xcb_create_gc(c.get(), gc, root, XCB_GC_FOREGROUND, &grey);
    const xcb_rectangle_t all{0, 0, 1920, 1080};
    xcb_poly_fill_rectangle(c.get(), root, gc, 1, &all);
    xcb_rectangle_t box{0, 0, 320, 180};
    for (uint32_t n = 0; running_; ++n) {
      xcb_change_gc(c.get(), gc, XCB_GC_FOREGROUND, &grey);
      xcb_poly_fill_rectangle(c.get(), root, gc, 1, &box);
      box.x = static_cast<int16_t>((n * 37) % 1600);
      box.y = static_cast<int16_t>((n * 23) % 900);
      const uint32_t colour = ((n * 40) % 256) << 16 | ((n * 90) % 256) << 8 | 200;
      xcb_change_gc(c.get(), gc, XCB_GC_FOREGROUND, &colour);
      xcb_poly_fill_rectangle(c.get(), root, gc, 1, &box);
      xcb_flush(c.get());
      std::this_thread::sleep_for(66ms);
    }
  }

  orvy::testing::Xvfb x_;
  std::atomic<bool> running_{true};
  std::thread painter_;
};

// The real share side over the bridge, traced: a layer's key-frame request as it arrives
// and each key frame once its sender has it.
ShareFactory TracedShare(const std::shared_ptr<CaptureBridge>& bridge) {
  ShareSideOptions share;
  share.bridge = bridge;
  share.start = [weak = std::weak_ptr<CaptureBridge>(bridge)](const std::string& source, int max_height, int fps,
                                                               int bps, ShareSoundFn sound,
                                                               ShareFrameFn sample) -> Result<std::shared_ptr<CaptureRun>> {
    std::shared_ptr<CaptureBridge> bridge = weak.lock();
    if (!bridge) return Error("the capture is gone");
    auto traced = [sample](int layer, MediaSample s) {
      const bool key = h264::HasIDR(s.data);
      sample(layer, std::move(s));
      if (key) Trace("key", layer);
    };
    Result<std::shared_ptr<ScreenShare>> run =
        bridge->startScreenShare(source, max_height, fps, bps, std::move(sound), std::move(traced));
    if (!run.ok()) return run.error();
    return BridgeCapture(std::move(*run));
  };
  ShareFactory real = MakeShareSide(std::move(share));
  return [real](EngineServices& s) {
    return std::make_unique<orvy::media::testing::TimedShare>(real(s), [](int layer) { Trace("pli", layer); });
  };
}

// Decodes every watched picture as a watcher's page would, each stream key on a decoder of
// its own, and tells what came of it.
class Pictures {
 public:
  void Decode(const Json& frame) {
    const std::string key = frame.value("user_id", "");
    const std::vector<uint8_t>& unit = frame["data"].get_binary();
    Json out{{"type", "picture"}, {"user_id", key}, {"seq", frame["seq"]}, {"key", frame["key"]}, {"us", Micros()}};
    std::lock_guard lock(mu_);
    std::unique_ptr<orvy::media::testing::LibavDecoder>& dec = decoders_[key];
    if (!dec) {
      auto opened = orvy::media::testing::LibavDecoder::Open();
      if (!opened.ok()) {
        out["error"] = opened.error().text();
        Out(out);
        return;
      }
      dec = std::move(*opened);
    }
    Result<int> n = dec->Decode(unit);
    out["pictures"] = n.ok() ? *n : 0;
    out["error"] = n.ok() ? "" : n.error().text();
    out["width"] = dec->width();
    out["height"] = dec->height();
    Out(out);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<orvy::media::testing::LibavDecoder>> decoders_;
};

Status ShareFirstDisplay(ShareSide& side, int max_height, int fps) {
  Result<std::vector<ShareSource>> sources = side.ShareSources();
  if (!sources.ok()) return sources.error();
  for (const ShareSource& s : *sources) {
    if (s.kind == "display") return side.StartShare(s.id, "Screen", max_height, fps, false);
  }
  return Error("no display to share");
}

}  // namespace

int main(int argc, char** argv) {
  const bool sharing = argc > 1 && std::strcmp(argv[1], "--share") == 0;
  const bool watching = argc > 1 && std::strcmp(argv[1], "--watch") == 0;
  auto pictures = std::make_shared<Pictures>();
  std::unique_ptr<Screen> screen;
  std::shared_ptr<CaptureBridge> bridge;
  if (sharing) {
    screen = std::make_unique<Screen>();
    if (screen->display().empty()) {
      std::cerr << "Xvfb did not start\n";
      return 1;
    }
    auto native = std::make_shared<NativeCaptureX11>(screen->display(), platform::OpenX11Screen(screen->display()));
    bridge = CaptureBridge::Create(native);
    native->Connect(BridgeSink(bridge));
  }
  auto link = std::make_shared<rtc::LossyLink>();

  orvy::media::testing::GatewayRelay relay(
      [](const std::string& op, const Json& value) { Out({{"type", "frame"}, {"op", op}, {"d", value}}); },
      [] { Out({{"type", "ready"}}); });
  orvy::media::testing::Journal journal;
  auto heard = std::make_shared<Heard>();
  core::Core core(core::CoreOptions{.emit = [](const std::string&, const Json&) {}});

  EngineOptions o;
  o.network.local_addresses = {"127.0.0.1"};
  o.network.allow_loopback = true;
  o.network.tap = link;
  o.audio = [&journal](EngineServices& s) {
    auto side = std::make_unique<orvy::media::testing::RecordingAudio>(s, journal);
    side->decodes = true;
    return side;
  };
  if (bridge) {
    o.share = TracedShare(bridge);
  } else if (watching) {
    o.share = MakeShareSide({});
  } else {
    o.share = [&journal](EngineServices& s) {
      return std::make_unique<orvy::media::testing::RecordingShare>(s, journal);
    };
  }
  o.decode_tap = [heard](const std::string&, std::span<const int16_t> frame) {
    std::lock_guard lock(heard->mu);
    ++heard->frames;
    heard->level = levelDB(frame);
  };
  std::shared_ptr<Engine> engine = NewEngine(
      [&core](const std::string& op, const Json& value) { return core.GatewaySend(op, value); },
      [watching, pictures](const std::string& name, const Json& value) {
        // The own preview's pictures stay in the driver; watched ones are decoded.
        if (name == "share:h264" && watching) pictures->Decode(value);
        if (name != "voice:levels" && name != "share:h264") Out({{"type", "event"}, {"name", name}, {"value", value}});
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
    } else if (type == "join" || type == "audience") {
      const std::string channel = m["channel"].get<std::string>();
      Status st = type == "join" ? engine->Join(channel) : engine->JoinAudience(channel);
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
    } else if (type == "loss") {
      link->Set({.loss_in = m.value("in", 0.0), .loss_out = m.value("out", 0.0)});
      Out({{"type", "loss"}, {"us", Micros()}});
    } else if (type == "share") {
      Status st = ShareFirstDisplay(engine->share(), m.value("max_height", 0), m.value("fps", 30));
      Out({{"type", "shared"}, {"error", st.ok() ? "" : st.error().text()}});
    } else if (type == "watch") {
      std::vector<WatchStream> streams;
      for (const Json& j : m.value("streams", Json::array())) {
        if (auto w = WatchStreamFromJson(j); w.ok()) streams.push_back(*w);
      }
      engine->share().WatchStreams(m.value("primary", ""), streams);
      Out({{"type", "watching"}});
    } else if (type == "keyframe") {
      Out({{"type", "keyframe"}, {"us", Micros()}});
      engine->share().RequestKeyframe(m.value("key", ""));
    } else if (type == "stop_share") {
      engine->share().StopShare();
      Out({{"type", "stopped"}});
    }
  }
  running = false;
  tone.join();
  for (std::thread& t : leaves) t.join();
  core.StopGateway();
  engine->teardown();
  engine->Close();
  engine.reset();
  if (bridge) bridge->Close();
  return 0;
}
