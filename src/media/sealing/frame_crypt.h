// End-to-end sealing of the media frames of a voice room. One FrameCrypt belongs to the
// engine for the whole run: the senders (microphone, war cry, shared sound, video) seal
// every frame with it, the receivers open every frame with it, and the page's frame keys
// arrive through SetKeys, one epoch at a time.
//
// Keys come in epochs: in each, every participant has a leaf number and a 16-byte base
// key. A higher epoch is taken for opening at once and for sealing 1.2 s after it arrived
// (at once after epoch 0), so every peer holds it before frames use it; lower epochs are
// forgotten 10 s after a higher one arrived. On a stage, where the client only listens,
// frames pass unsealed both ways (plain mode).
//
// Thread safety: every public operation may be called from any thread. One lock, mu_,
// guards every field below; it is a leaf (nothing outside this class is called while it
// is held except the clock). Sealing and opening hold it only for the key lookup, the
// counter step and the replay bookkeeping; encryption runs outside it.
//
// The epoch switch is a deadline rather than a timer thread: every operation first makes
// the switches whose time has come, which is all any caller can observe of the switch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/base/clock.h"
#include "media/sealing/frame_cipher.h"

namespace orvy::media {

struct EpochKeys;
class WarCrySend;
class WarCriesIn;

enum class FrameCodec : int {
  whole = 0,  // sealed whole: Opus frames of voice, war cry and shared sound
  h264 = 1,   // an H.264 access unit: normalised, keeps its clear ranges
};

struct OpenedFrame {
  std::vector<uint8_t> frame;
  std::string leader;  // the war cry's leader (a user id) for a war-cry frame, else empty
};

class FrameCrypt {
 public:
  // Epoch timings.
  static constexpr Duration kSwitchAfter = std::chrono::milliseconds(1200);
  static constexpr Duration kKeepOld = std::chrono::seconds(10);

  // counter: the frame counter the engine starts from (0; tests start near the end).
  explicit FrameCrypt(Clock clock = SteadyClock(), uint32_t counter = 0);
  ~FrameCrypt();
  FrameCrypt(const FrameCrypt&) = delete;
  FrameCrypt& operator=(const FrameCrypt&) = delete;

  // Adds an epoch: own leaf and every leaf's base key. An epoch already held is left as
  // it was.
  void SetKeys(uint64_t epoch, uint32_t self, const std::map<uint32_t, FrameKey>& keys);
  // Forgets every epoch and the sending one and leaves plain mode; the counter and the
  // war-cry state stay.
  void Clear();
  // Frames can go out: plain mode, or a sending epoch exists.
  bool Ready() const;
  void SetPlain(bool plain);
  bool Plain() const;

  // The frame sealed with the sending epoch; in plain mode the frame itself; nothing (an
  // empty result) without keys or when sealing fails. Send nothing for an empty result.
  std::vector<uint8_t> Seal(FrameCodec codec, std::span<const uint8_t> frame);
  // Seal into `out`, whose room is kept from frame to frame; false for nothing to send.
  bool SealInto(FrameCodec codec, std::span<const uint8_t> frame, std::vector<uint8_t>& out);

  // Opens a received frame. Errors: "frame not sealed", "bad trailer", "bad ranges",
  // "no key for this frame", "replayed frame" or the cipher's authentication error.
  Result<OpenedFrame> OpenFrom(std::span<const uint8_t> frame);
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> frame);

  // War cry, sending: a generation's key (ignored unless id and generation are above 0
  // and the key has 16 bytes); it seals from 0.8 s after it arrived.
  void SetWarCrySend(uint64_t id, uint32_t generation, std::span<const uint8_t> key);
  bool WarCryReady();
  void ClearWarCrySend();
  // The frame sealed with the active war-cry generation; nothing in plain mode or
  // without one.
  std::vector<uint8_t> SealWarCry(FrameCodec codec, std::span<const uint8_t> frame);
  bool SealWarCryInto(FrameCodec codec, std::span<const uint8_t> frame, std::vector<uint8_t>& out);

  // War cry, receiving: holds a key of another user's war cry; false for bad arguments or
  // a leader other than the one the war cry began with.
  bool SetWarCryKey(uint64_t id, uint32_t generation, std::string_view leader,
                    std::span<const uint8_t> key);
  void DropWarCry(uint64_t id);
  void ClearWarCries();

 private:
  struct Sealer {
    std::shared_ptr<EpochKeys> keys;
    uint32_t sender = 0;
  };

  bool SealUsing(FrameCodec codec, std::span<const uint8_t> frame, bool war_cry, std::vector<uint8_t>& out);
  std::optional<Sealer> SealerLocked(bool war_cry, TimePoint now);
  // Makes the epoch switches that are due by now.
  void CatchUpLocked(TimePoint now);
  void PlanLocked();
  void SwitchLocked(TimePoint now);
  // The keys a frame's epoch names, with the war cry's leader; nullptr when not held.
  std::shared_ptr<EpochKeys> ReceiverLocked(uint64_t epoch, uint32_t sender, TimePoint now,
                                            std::string* leader);

  const Clock now_;

  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<EpochKeys>> epochs_;
  std::shared_ptr<EpochKeys> send_;
  uint32_t self_ = 0;
  uint32_t counter_;
  std::optional<TimePoint> switch_at_;  // the pending epoch switch
  bool plain_ = false;
  std::unique_ptr<WarCrySend> cry_out_;
  std::unique_ptr<WarCriesIn> cries_;
};

}  // namespace orvy::media
