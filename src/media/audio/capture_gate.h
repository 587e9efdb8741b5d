// The voice gate: whether a microphone frame goes out, by a fixed threshold, by a voice
// sense that learns the room's noise floor, or by push-to-talk, always overridden by mute;
// and, when it opens, how many frames kept back before the opening go first.
//
// Pure (no clock, no thread). One gate per engine; the capture thread asks it about each
// frame while page and key threads change its settings.
//
// Lock: mu_ guards every field; it is a leaf.
#pragma once

#include <mutex>
#include <string>

namespace orvy::media {

// The sense of one voice frame: its level, voice probability, the speakers' echo level and
// the canceller's residual level (dBFS; -96 when not known).
struct VoiceFrame {
  bool click = false;
  double level = -96;
  double probability = 0;
  double echo = -96;
  double residual = -96;
};

// Learns the noise floor and tells speech from noise, frame by frame.
class VoiceSense {
 public:
  // Whether this frame ends a run of at least three speech frames.
  bool frame(const VoiceFrame& f);

  double floorDB() const { return floor_; }
  bool learned() const { return learned_; }
  int speech() const { return speech_; }
  int sound() const { return sound_; }

 private:
  double floor_ = -96;
  bool learned_ = false;
  int speech_ = 0;  // consecutive frames that look like speech
  int sound_ = 0;   // consecutive loud frames
};

struct GateAnswer {
  bool open = false;
  int count = 2;       // held frames to send first when this frame opens the gate
  bool muted = false;  // mute shut it: the frame must never go out, not even later
  bool operator==(const GateAnswer&) const = default;
};

class CaptureGate {
 public:
  static constexpr int kHang = 20;  // frames the gate stays open after the voice stops

  // The mode only when "vad" or "ptt", the threshold only within -90..0 dB, auto always.
  void configure(const std::string& mode, bool auto_sensitivity, double threshold_db);
  void setMuted(bool muted);
  // Returns whether it was held.
  bool setPTTHeld(bool held);
  void setCryKey(bool held);

  // A mono voice frame.
  GateAnswer pass(const VoiceFrame& f);
  // A studio frame: mute and push-to-talk only.
  GateAnswer passOpen();
  // The threshold the meter shows: the floor + 6 with automatic sensitivity.
  double threshold() const;
  double floorDB() const;

 private:
  mutable std::mutex mu_;
  std::string mode_ = "vad";
  bool auto_ = true;
  bool muted_ = false;
  double threshold_db_ = -55;
  bool ptt_held_ = false;
  bool cry_key_ = false;
  VoiceSense sense_;
  int held_ = 0;
};

}  // namespace orvy::media
