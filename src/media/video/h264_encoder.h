// One layer's H.264 encoder on a thread of its own. Every x264 call of the layer runs on
// that thread; callers hand it pictures, bitrates and sizes through a one-deep mailbox,
// where a newer picture replaces one still waiting (a slow encoder drops pictures rather
// than falling behind). Encoded units leave on the thread, through `output`.
//
// A key-frame request is held apart from the mailbox and taken when the thread takes a
// picture, so a picture replaced in the mailbox never swallows it. A new size closes the
// encoder (its held pictures still come out) and opens one at the new size; a new bitrate
// reconfigures it in place.
//
// Lock: mu_ guards mail_, size_, closing_ and failed_; a leaf. Neither callback runs under
// it. Close() is idempotent and must not be called from a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "media/video/video_picture.h"

namespace orvy::media {

class X264Session;

class H264Encoder {
 public:
  struct Callbacks {
    std::function<void(EncodedUnit)> output;
    // The encoder could not be reopened at a new size; it sends nothing until the next
    // size. "the video encoder rejected the new size (WxH)".
    std::function<void(const std::string&)> failed;
    // A picture the encoder could not encode (it is dropped): x264's status.
    std::function<void(int status)> encode_failed;
  };

  // Opens the encoder on its thread and answers once it is open (or could not be).
  static Result<std::shared_ptr<H264Encoder>> Open(const EncoderSettings& settings, Callbacks callbacks);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Any thread. A picture of another size than the last one set is refused.
  Status Encode(VideoPicture picture);
  Status SetBitrate(int64_t bits_per_second);
  Status Resize(int width, int height);
  void ForceKeyFrame() { key_.store(true); }
  // Encodes what waits, flushes the encoder (its units are delivered) and ends the thread.
  void Close();

  bool low_latency() const { return low_latency_; }
  const std::string& name() const { return name_; }

 private:
  struct Mail {
    std::optional<VideoPicture> picture;
    std::optional<int64_t> bitrate;
    bool reopen = false;
  };

  H264Encoder(const EncoderSettings& settings, Callbacks callbacks);
  void Run(std::unique_ptr<X264Session> session);
  void Encode(X264Session& session, const VideoPicture& picture);
  void Deliver(std::vector<EncodedUnit> units);

  const Callbacks callbacks_;
  bool low_latency_ = false;
  std::string name_;
  std::atomic<bool> key_{false};
  std::thread thread_;
  std::once_flag closed_;

  std::mutex mu_;
  std::condition_variable cv_;
  Mail mail_;
  EncoderSettings size_;  // the settings the next picture must match (and reopen takes)
  bool closing_ = false;
};

}  // namespace orvy::media
