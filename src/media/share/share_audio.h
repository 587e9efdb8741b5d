// The sound of a screen share: stereo 48 kHz frames from the capture, encoded with the
// shared-sound Opus preset in 20 ms packets, each sealed as a whole frame and written to the
// share's sound track as one sample. The sound ladder sets its bitrate and in-band FEC.
//
// Lock: mu_ guards the encoder and the pending samples. The engine's lock is taken before
// it (the ladder calls setBitrate and setFEC under mu); the crypt's and the track's after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "media/sealing/frame_crypt.h"
#include "media/audio/opus_codec.h"

namespace orvy::media {

class ShareAudio {
 public:
  static constexpr size_t kFrameSamples = 1920;  // 960 per channel: 20 ms
  using WriteFn = std::function<Status(std::span<const uint8_t> packet, std::chrono::microseconds duration)>;

  // The shared-sound encoder at bps; its error when it cannot be made. crypt must outlive
  // the sender.
  static Result<std::shared_ptr<ShareAudio>> Make(WriteFn write, FrameCrypt& crypt, int64_t bps);
  ShareAudio(WriteFn write, FrameCrypt& crypt, std::shared_ptr<OpusEncoder> encoder)
      : write_(std::move(write)), crypt_(crypt), enc_(std::move(encoder)) {}

  // Interleaved stereo samples of any length; whole 20 ms frames go out, the rest waits.
  void push(std::span<const int16_t> pcm);
  // Ignored at 0 or less and when equal to the current one; kept only when the encoder takes it.
  void setBitrate(int64_t bps);
  void setFEC(bool on);
  int64_t bitrate();
  bool fec();
  size_t pending();

 private:
  const WriteFn write_;
  FrameCrypt& crypt_;
  std::mutex mu_;
  std::shared_ptr<OpusEncoder> enc_;
  std::vector<int16_t> pending_;
};

}  // namespace orvy::media
