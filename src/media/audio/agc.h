// Automatic gain: brings speech to about -20 dBFS before encoding. One per microphone
// sender and per voice note, used on the capture thread only; pure.
#pragma once

#include <cstdint>
#include <span>

namespace orvy::media {

class Agc {
 public:
  static constexpr double kPeak = 29162.63;  // 0.89 of full scale

  // Adjusts the frame's gain in place.
  void process(std::span<int16_t> frame);

  bool started() const { return started_; }
  double speechDB() const { return speech_db_; }
  double gain() const { return gain_; }  // linear, applied to the last frame

 private:
  double speech_db_ = 0;
  double gain_ = 1;
  bool started_ = false;  // a frame above -60 dBFS came: speech_db_ holds a level
};

}  // namespace orvy::media
