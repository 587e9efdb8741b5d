// Mixer: the engine's one playout point. Remote voices, the sound of watched shares and
// the cues are pushed into it as 20 ms frames under a stream key; the playback callback
// pulls their sum as stereo. Each remote source buffers behind a small jitter buffer whose
// target grows by a frame when its next frame came soon after it ran dry, and shrinks after
// 15 s without such a change.
//
// Lock: mu_ guards everything (a leaf that lends its priority to its holder). mixInto holds
// it for one render on the playback thread; a push holds it to copy one frame into a slot,
// and nothing under it blocks or allocates.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/audio/sound_mutex.h"

namespace orvy::media {

// One stream's queue and jitter-buffer state; owned by the mixer, guarded by its lock.
// Callers only hold it to remove it again (removeSourceIf). Its frames live in a fixed
// ring made with it: a push copies into a free slot and the render only moves indices, so
// the playback thread neither allocates nor frees (a free there would wait for the heap's
// lock, which the decoders' threads take all the time).
class MixerSource {
 public:
  MixerSource();

 private:
  friend class Mixer;
  static constexpr int kMostPerChannel = 960;  // a slot holds 20 ms of stereo at most
  // The played frame, the queue's most (the largest target and its slack) and the one
  // pushed before the oldest is dropped.
  static constexpr size_t kSlots = 12;
  static constexpr uint8_t kNone = kSlots;
  struct Frame {
    std::array<int16_t, 2 * kMostPerChannel> pcm{};
    size_t size = 0;  // samples in pcm
    int ch = 1;
  };
  uint8_t take() { return spare[--spares]; }
  void give(uint8_t slot) { spare[spares++] = slot; }
  uint8_t popFront() {
    uint8_t slot = order[head];
    head = (head + 1) % kSlots;
    --queued;
    return slot;
  }

  std::array<Frame, kSlots> ring;
  std::array<uint8_t, kSlots> order{};  // the queued slots, oldest first from head
  size_t head = 0;
  size_t queued = 0;
  std::array<uint8_t, kSlots> spare{};  // the free slots, a stack
  size_t spares = 0;
  uint8_t pending = kNone;  // the slot being played
  size_t played = 0;        // samples of pending already played
  bool playing = false;
  int64_t waited = 0;  // output frames waited while buffering
  int target = 2;
  bool fixed = false;  // a local source: the target stays
  int channels = 1;
  bool voice = false;  // a remote voice: its starvation counts
  int64_t dry_at = 0;
  bool late = false;
  int64_t underrun_at = -4801;
  int64_t bumped_at = 0;
};

class Mixer {
 public:
  static constexpr int kFrame = 960;             // one 20 ms frame at 48 kHz
  static constexpr int kMaxTarget = 6;
  static constexpr int kSlack = 4;               // frames queued beyond the target
  static constexpr int64_t kLateWindow = 4800;   // 100 ms after an underrun
  static constexpr int64_t kShrinkAfter = 720000;  // 15 s without a target change
  static constexpr double kKnee = 26213.6;       // 0.8 of full scale
  static constexpr double kHeadroom = 6553.4;

  // A remote source, replacing any of that key: "<user>:screen" is stereo share sound,
  // anything else a mono voice.
  std::shared_ptr<MixerSource> addSource(const std::string& key);
  // A cue's source unless the key has one: mono, target 1, fixed.
  void addLocalSource(const std::string& key);
  void removeSource(const std::string& key);
  // Only while the key still holds that source.
  void removeSourceIf(const std::string& key, const std::shared_ptr<MixerSource>& source);
  // Drops every source; volumes and the output gain stay.
  void reset();
  // Queues a copy of one frame (channels <= 0: the source's own), cut into frames of at
  // most 20 ms. Nothing for a key without a source, an empty frame, or a count that is not
  // whole frames of 1 or 2 channels.
  void pushFrame(const std::string& key, std::span<const int16_t> samples, int channels);
  // Queued frames, plus 1 while a frame is part-played; and whether the key has a source.
  std::pair<int, bool> backlog(const std::string& key);
  void setVolume(const std::string& key, double gain);
  void setOutput(double gain);
  void setDeaf(bool deaf);
  bool deafened();
  // Renders out.size() / 2 stereo frames.
  void mixInto(std::span<int16_t> out);
  int64_t starvedVoices();
  int64_t clock();

  static int16_t softClip(double x);

 private:
  void drainLocked(MixerSource& s, int64_t n, float volume);
  void queueLocked(MixerSource& s, std::span<const int16_t> samples, int channels);

  SoundMutex mu_;
  std::map<std::string, std::shared_ptr<MixerSource>> sources_;
  std::map<std::string, double, std::less<>> volumes_;
  double output_ = 1;
  bool deaf_ = false;
  int64_t clock_ = 0;
  int64_t starved_ = 0;
  std::vector<float> acc_;  // grows to the largest render, then stays
};

}  // namespace orvy::media
