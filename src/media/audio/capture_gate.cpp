/*
 * Decides for each microphone frame whether it is sent. VoiceSense updates its noise floor and its
 * run counters from the frame, and CaptureGate combines that answer, or a fixed threshold, with
 * mute, push-to-talk and a hang time. The run counters and the hang carry over between frames, so
 * frames must arrive in order.
 */
#include "media/audio/capture_gate.h"

#include <algorithm>
#include <utility>

namespace orvy::media {

bool VoiceSense::frame(const VoiceFrame& v) {
  // Loudness below is judged against the floor from before this frame.
  const double f = floor_;
  // The speakers' own sound near the floor would teach it the echo, not the room.
  bool echo_near = v.echo > -96 && v.echo >= f - 10;
  if (!echo_near) {
    if (v.probability < 0.5 && !learned_) {
      floor_ = v.level;
      learned_ = true;
    } else if (v.level < f) {
      // Falls fast and rises slowly: from -50, a -60 frame gives -55, while from -60 a -40 frame
      // unlikely to be voice adds only 0.4 dB.
      floor_ = f + (v.level - f) / 2;
    } else if (v.probability < 0.5) {
      floor_ = f + std::min(0.02 * (v.level - f), 0.5);
    }
  }
  bool loud = v.level >= f + 6 && v.level >= v.residual + 6;
  sound_ = loud ? sound_ + 1 : 0;
  bool speech = v.probability >= 0.5 && loud && !v.click;
  speech_ = speech ? speech_ + 1 : 0;
  return speech_ > 2;
}

void CaptureGate::configure(const std::string& mode, bool auto_sensitivity, double threshold_db) {
  std::lock_guard lock(mu_);
  if (mode == "vad" || mode == "ptt") mode_ = mode;
  if (threshold_db >= -90 && threshold_db <= 0) threshold_db_ = threshold_db;
  auto_ = auto_sensitivity;
}

void CaptureGate::setMuted(bool muted) {
  std::lock_guard lock(mu_);
  muted_ = muted;
}

bool CaptureGate::setPTTHeld(bool held) {
  std::lock_guard lock(mu_);
  return std::exchange(ptt_held_, held);
}

void CaptureGate::setCryKey(bool held) {
  std::lock_guard lock(mu_);
  cry_key_ = held;
}

GateAnswer CaptureGate::pass(const VoiceFrame& f) {
  std::lock_guard lock(mu_);
  bool open = false;
  int count = 2;
  // The sense learns on every frame, muted or in push-to-talk too.
  if (auto_) {
    open = sense_.frame(f);
    // A longer loud run sends more held frames, up to 5, so that the word's start is kept.
    count = std::clamp(sense_.sound(), 2, 5);
  } else {
    open = f.level >= threshold_db_;
  }
  if (muted_) {
    // Clearing the hang keeps unmuting from reopening the gate for speech that ended before.
    held_ = 0;
    return {false, count, true};
  }
  if (mode_ == "ptt") return {ptt_held_ || cry_key_, 2, false};
  if (open) {
    held_ = kHang;
    return {true, count, false};
  }
  if (held_ > 0) {
    --held_;
    return {true, count, false};
  }
  return {false, count, false};
}

GateAnswer CaptureGate::passOpen() {
  std::lock_guard lock(mu_);
  if (muted_) {
    held_ = 0;
    return {false, 2, true};
  }
  if (mode_ == "ptt" && !ptt_held_) return {cry_key_, 2, false};
  return {true, 2, false};
}

double CaptureGate::threshold() const {
  std::lock_guard lock(mu_);
  return auto_ ? sense_.floorDB() + 6 : threshold_db_;
}

double CaptureGate::floorDB() const {
  std::lock_guard lock(mu_);
  return sense_.floorDB();
}

}  // namespace orvy::media
