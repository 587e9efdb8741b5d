// The demo service's voice room: the in-process media server (real ICE, DTLS and SRTP on
// 127.0.0.1) behind the gateway's "VOICE_" frames, and a made-up member who speaks a tone
// sealed end to end with the room's fixed frame keys. A page joins with VoiceJoin, then
// hands the engine those keys (VoiceFrameKeys) and hears the tone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service/community_routes.h"

namespace orvy::media::testing {
class MediaServer;
}
namespace orvy::rtc {
class GlibLoop;
}

namespace orvy::demo {

class VoiceRoom {
 public:
  static constexpr const char* kRoom = "3001";
  static constexpr const char* kSpeaker = "1002";  // bram, leaf 2
  static constexpr uint64_t kEpoch = 1;
  static constexpr uint32_t kJoinerLeaf = 1;
  // The keys of the room, leaf number to unpadded base64url, as the page hands them on.
  static nlohmann::ordered_json PageKeys();

  // Takes the "VOICE_" frames of the community's gateway; one caller at a time.
  explicit VoiceRoom(fake::CommunityRoutes& community);
  ~VoiceRoom();
  VoiceRoom(const VoiceRoom&) = delete;
  VoiceRoom& operator=(const VoiceRoom&) = delete;

  // Sealed tone frames sent so far.
  uint64_t spoken() const { return spoken_.load(); }

 private:
  void OnFrame(const std::string& user_id, const std::string& type, const std::string& data,
               fake::CommunityRoutes::Send reply);
  void Speak();

  std::shared_ptr<rtc::GlibLoop> loop_;
  std::unique_ptr<media::testing::MediaServer> server_;
  std::mutex mu_;  // guards reply_
  fake::CommunityRoutes::Send reply_;  // the socket of the member in the room
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> spoken_{0};
  std::thread speaker_;
};

}  // namespace orvy::demo
