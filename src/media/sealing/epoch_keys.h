// The keys of one epoch (or of one war-cry key family): each sender's base key, the
// frame ciphers derived from them, and each sender's replay window. Not locked itself:
// FrameCrypt guards every EpochKeys with its one lock. The ciphers it hands out are
// shared and stay usable after the epoch is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "media/base/clock.h"
#include "media/sealing/frame_cipher.h"
#include "media/sealing/replay_window.h"

namespace orvy::media {

inline constexpr std::string_view kNoKey = "no key for this frame";
inline constexpr std::string_view kReplayedFrame = "replayed frame";

struct EpochKeys {
  EpochKeys(uint64_t epoch, TimePoint at, uint32_t self) : epoch(epoch), at(at), self(self) {}
  ~EpochKeys();
  EpochKeys(const EpochKeys&) = delete;
  EpochKeys& operator=(const EpochKeys&) = delete;

  // The cipher of a sender's frames of one generation (counter >> 24), derived once and
  // cached; "no key for this frame" without a base key for the sender.
  Result<std::shared_ptr<const FrameCipher>> Aead(uint32_t sender, uint32_t generation);

  bool Replayed(uint32_t sender, uint32_t counter) const;
  void Saw(uint32_t sender, uint32_t counter);

  // Drops a sender's base key and every cipher derived from it.
  void ForgetSender(uint32_t sender);

  uint64_t epoch;
  std::map<uint32_t, FrameKey> base;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const FrameCipher>> aeads;
  std::optional<TimePoint> expires;
  std::map<uint32_t, ReplayWindow> windows;
  TimePoint at;
  uint32_t self;
};

}  // namespace orvy::media
