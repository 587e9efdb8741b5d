// One libx264 encoder, used from one thread at a time: pictures in, Annex B access units
// out, synchronously. H264Encoder runs one on a thread of its own; tests and the benchmark
// drive one directly.
//
// The share asks for Constrained High (preset "superfast", tune "zerolatency", profile
// "high" without B-frames) with the bitrate capped at the target; when that cannot be
// opened, a plain Main encoder capped at 1.5× the target over a second. The camera is
// Main with that same cap. The cap holds at the pictures' real rate, measured from their
// times, whatever rate the encoder was opened with. Parameter sets ride in band before
// every IDR. The pictures are converted by libyuv's BT.601 limited-range routines, so the
// stream says so: SMPTE 170M primaries, transfer and matrix, limited range, video format
// unspecified.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/video/video_picture.h"

namespace orvy::media {

class X264Session {
 public:
  static Result<std::unique_ptr<X264Session>> Open(const EncoderSettings& settings);
  ~X264Session();
  X264Session(const X264Session&) = delete;
  X264Session& operator=(const X264Session&) = delete;

  Status SetBitrate(int64_t bits_per_second);
  // Encodes one picture of the open size, an IDR when `key`; answers the units that came
  // out (with the low-latency form, this picture's).
  Result<std::vector<EncodedUnit>> Encode(const VideoPicture& picture, bool key);
  // The pictures the encoder still holds.
  std::vector<EncodedUnit> Flush();

  bool low_latency() const { return low_latency_; }
  // "x264 (software, low-latency)" or "x264 (software)".
  std::string name() const;
  const EncoderSettings& settings() const { return settings_; }

 private:
  struct Handle;
  X264Session(EncoderSettings settings, std::unique_ptr<Handle> handle, bool low_latency);
  Result<std::vector<EncodedUnit>> Collect(int size, void* nals, int count, void* out);

  // The rate control at bps for pictures paced_fps a second; false when x264 refuses it.
  bool Reconfigure(int64_t bps, double paced_fps);
  // Notes a picture's time (µs) and follows the pictures' rate with the rate control.
  void Pace(int64_t pts);

  static constexpr double kSlowestFps = 1, kFastestFps = 240;

  EncoderSettings settings_;
  std::unique_ptr<Handle> h_;
  bool low_latency_;
  int64_t last_pts_ = 0;
  bool any_ = false;
  double paced_fps_;             // the picture rate the rate control is set for
  std::deque<int64_t> recent_;   // the times of the last second's pictures (µs)
};

}  // namespace orvy::media
