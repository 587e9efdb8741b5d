/*
 * Plays the made-up member of a voice room. Gateway frames reach OnFrame, which passes them to a
 * media server, and the server's answers go back through the reply kept from the latest accepted
 * join. A separate thread runs Speak, which encodes, seals and sends a tone once a connection is
 * up. The reply is shared between the two callbacks, so mu_ guards it.
 */
#include "demo_voice.h"

#include <cmath>

#include "common/base64.h"
#include "media/sealing/frame_crypt.h"
#include "media/media_server.h"
#include "media/audio/opus_codec.h"
#include "rtc/glib_loop.h"

namespace orvy::demo {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr uint32_t kSpeakerSsrc = 1111;
constexpr uint8_t kOpus = 111;

// Each key is one byte repeated, derived from the leaf: leaf 2 gets 0x32 throughout. Speak seals
// with this same map, so PageKeys must keep handing out the same values.
std::map<uint32_t, media::FrameKey> RoomKeys() {
  std::map<uint32_t, media::FrameKey> keys;
  for (uint32_t leaf : {VoiceRoom::kJoinerLeaf, 2u}) keys[leaf].fill(static_cast<uint8_t>(0x30 + leaf));
  return keys;
}

}  // namespace

Json VoiceRoom::PageKeys() {
  Json out = Json::object();
  for (const auto& [leaf, key] : RoomKeys()) {
    out[std::to_string(leaf)] = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  return out;
}

VoiceRoom::VoiceRoom(fake::CommunityRoutes& community) : loop_(rtc::GlibLoop::Start("demo-voice")) {
  // The member's voice to the joiner, the joiner's microphone to the room.
  std::vector<rtc::test::OfferSection> sections = {{.kind = rtc::MediaKind::audio,
                                                    .direction = rtc::Direction::sendrecv,
                                                    .ssrcs = {kSpeakerSsrc},
                                                    .msid_stream = kSpeaker,
                                                    .msid_track = "voice"}};
  server_ = std::make_unique<media::testing::MediaServer>(loop_, sections, [this](const std::string& op, const Json& v) {
    fake::CommunityRoutes::Send reply;
    {
      // Copies the reply under the lock and calls it after release, so mu_ is not held while it
      // runs. Before the first accepted join it is empty and the message is dropped.
      std::lock_guard lock(mu_);
      reply = reply_;
    }
    if (reply) reply(op, v.dump());
  });
  community.SetVoiceHook([this](const std::string& user_id, const std::string& type, const std::string& data,
                                fake::CommunityRoutes::Send reply) { OnFrame(user_id, type, data, std::move(reply)); });
  // Started last, because Speak uses server_ straight away.
  speaker_ = std::thread([this] { Speak(); });
}

VoiceRoom::~VoiceRoom() {
  // The speaker must be joined before the server stops, since its loop still calls server_.
  done_ = true;
  speaker_.join();
  server_->Stop();
}

void VoiceRoom::OnFrame(const std::string&, const std::string& type, const std::string& data,
                        fake::CommunityRoutes::Send reply) {
  Json value = Json::parse(data, nullptr, false);
  if (value.is_discarded()) return;
  if (type == "VOICE_JOIN") {
    if (value.value("channel_id", "") != kRoom) {
      reply("VOICE_ERROR", Json{{"code", "not_found"}, {"message", "the demo's voice room is 3001"}}.dump());
      return;
    }
    // Held only to the end of this block: OnSend below may lead to the server callback, which
    // locks mu_ too.
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  server_->OnSend(type, value);
}

// 440 Hz, sealed as the member's frames are, every 20 ms while a joiner's connection is up.
void VoiceRoom::Speak() {
  media::FrameCrypt crypt;
  crypt.SetKeys(kEpoch, 2, RoomKeys());
  auto encoder = media::OpusEncoder::Make(media::OpusPreset::voice, 0);
  if (!encoder.ok()) return;
  std::vector<int16_t> pcm(960);
  uint16_t seq = 1;
  uint32_t ts = 0;
  // Runs on across frames to keep the wave continuous: one frame holds 440 * 960 / 48000 = 8.8
  // cycles, so restarting at 0 would make a jump.
  size_t at = 0;
  while (!done_) {
    std::this_thread::sleep_for(20ms);
    std::shared_ptr<rtc::test::FakeServer> rtc = server_->rtc();
    if (!rtc->Connected()) continue;
    for (int16_t& s : pcm) s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * static_cast<double>(at++) / 48000));
    auto packet = (*encoder)->encode(pcm);
    if (!packet.ok()) continue;
    std::vector<uint8_t> sealed = crypt.Seal(media::FrameCodec::whole, *packet);
    if (sealed.empty()) continue;
    if (rtc->SendRtp(rtc::test::ServerPacket(kSpeakerSsrc, kOpus, seq++, ts, sealed)).ok()) ++spoken_;
    // 960 samples at 48000 Hz are 20 ms. A round skipped above leaves seq and ts as they were,
    // while a failed send still advances both.
    ts += 960;
  }
}

}  // namespace orvy::demo
