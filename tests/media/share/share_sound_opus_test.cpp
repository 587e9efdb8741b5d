// The shared sound as it leaves a share: the other programs' sound on a private sound
// server (run under tests/media/with_pulse), recorded by the share's capture, encoded by
// the share's sound sender into 20 ms Opus packets, and decoded again by libopus alone.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "media/audio/audio_backend.h"
#include "media/sealing/frame_crypt.h"
#include "media/share/share_audio.h"
#include "platform/pulse_audio.h"
#include "platform/pulse_tones.h"
#include "platform/share_sound.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using platform::testing::Amplitude;
using platform::testing::kPeak;
using platform::testing::kRate;
using platform::testing::Player;
using platform::testing::ToneFile;
using platform::testing::TypicalAmplitude;

struct Packets {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::chrono::microseconds> durations;

  ShareAudio::WriteFn Fn() {
    return [this](std::span<const uint8_t> packet, std::chrono::microseconds d) -> Status {
      std::lock_guard lock(mu);
      got.emplace_back(packet.begin(), packet.end());
      durations.push_back(d);
      return Ok();
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The left channel of every packet, decoded by libopus as a receiver does (48 kHz stereo);
// each packet must hold exactly 20 ms.
std::vector<int16_t> DecodeLeft(const std::vector<std::vector<uint8_t>>& packets) {
  int err = 0;
  ::OpusDecoder* dec = opus_decoder_create(kRate, 2, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<int16_t> left, frame(size_t(5760) * 2);
  for (const auto& p : packets) {
    EXPECT_EQ(opus_packet_get_nb_samples(p.data(), int(p.size()), kRate), 960);
    int n = opus_decode(dec, p.data(), int(p.size()), frame.data(), 5760, 0);
    EXPECT_EQ(n, 960);
    for (int i = 0; i < n; ++i) left.push_back(frame[size_t(i) * 2]);
  }
  opus_decoder_destroy(dec);
  return left;
}

TEST(ShareSoundOpus, AnotherProgramsToneLeavesAsOpusAndOurOwnDoesNot) {
  FrameCrypt crypt;
  crypt.SetPlain(true);  // the packets leave as the encoder made them
  Packets packets;
  auto audio = ShareAudio::Make(packets.Fn(), crypt, 0);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  auto sound = platform::ShareSound::Start({.own_pid = getpid(), .only_pid = 0},
                                           [a = *audio](std::span<const int16_t> stereo) { a->push(stereo); });
  ASSERT_TRUE(sound.ok()) << sound.error().text();

  // Our own playback, a 3 kHz tone (as the call's voices would be), runs the whole time.
  auto own = std::make_unique<platform::testing::OwnTone>(3000);

  std::vector<int16_t> left;
  size_t first = SIZE_MAX;
  {
    Player player(ToneFile(1000, 10));
    // Until 1.2 s of the tone have been sent (a new stream's sound starts to flow a moment
    // after the server tells of it).
    for (int i = 0; i < 600; ++i) {
      std::vector<std::vector<uint8_t>> got;
      {
        std::lock_guard lock(packets.mu);
        got = packets.got;
      }
      left = DecodeLeft(got);
      first = SIZE_MAX;
      for (size_t j = 0; j < left.size(); ++j) {
        if (std::abs(left[j]) > kPeak / 4) {
          first = j;
          break;
        }
      }
      if (first != SIZE_MAX && left.size() >= first + size_t(kRate) * 12 / 10) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  own.reset();
  (*sound)->Stop();
  ASSERT_NE(first, SIZE_MAX) << "no tone heard in " << packets.size() << " packets";
  ASSERT_GE(left.size(), first + size_t(kRate) * 12 / 10);
  {
    std::lock_guard lock(packets.mu);
    for (auto d : packets.durations) ASSERT_EQ(d, 20ms);
  }

  // One second from 100 ms into the tone: 1 kHz at its level; of our own tone nothing
  // beyond the codec's noise.
  std::vector<int16_t> s(left.begin() + long(first + kRate / 10), left.begin() + long(first + kRate * 11 / 10));
  const double level = TypicalAmplitude(s, 1000);
  EXPECT_NEAR(20 * std::log10(level / kPeak), 0.0, 1.5) << level;
  EXPECT_LT(Amplitude(s, 3000), kPeak / 300);
}

}  // namespace
}  // namespace orvy::media
