/*
 * Seals outgoing and opens incoming media frames, choosing keys and counters under mu_ and running
 * the cipher outside it. The sealing entry points meet in SealUsing, which takes keys from the
 * room epoch in send_ or the war cry in cry_out_ and draws on one counter for both. Opening parses
 * the frame, finds keys by its epoch, checks for a replay, decrypts, then checks again and
 * records. CatchUpLocked must run before send_ is used for sealing, since nothing else moves it
 * when a deadline passes; PlanLocked sets that deadline and SwitchLocked acts on it.
 */
#include "media/sealing/frame_crypt.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/log.h"
#include "media/sealing/epoch_keys.h"
#include "media/sealing/h264_clear.h"
#include "media/sealing/sealed_frame.h"
#include "media/sealing/war_cry_keys.h"

namespace orvy::media {
namespace {

// A codec-1 frame is sealed again with the next counter while a start code shows up
// outside its clear ranges; past this many tries it is not sent.
constexpr int kSealAttempts = 10;

// More ranges than a header can hold (each takes at least two bytes of its 240), so the
// list a thread keeps is trimmed only after a frame that could not be sealed anyway.
constexpr size_t kKeepRanges = 128;

// Room for the start codes that normalising lengthens from three bytes to four; an
// access unit of more units than this costs one more copy.
constexpr size_t kNormalizeSlack = 64;

// Limits the message to one per process, as a stream could otherwise log it for every frame.
std::atomic<bool> too_many_ranges_logged{false};

// War-cry epochs are 2^52 + id; a larger id would wrap into the room epochs.
bool WarCryIdFits(uint64_t id) { return id != 0 && id <= UINT64_MAX - kWarCryEpochBase; }

// Needs at least 16 bytes; both callers check the size first.
FrameKey ToKey(std::span<const uint8_t> bytes) {
  FrameKey key;
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

// cries_ exists from the start and is used without a null check, while cry_out_ stays null until a
// sending key arrives.
FrameCrypt::FrameCrypt(Clock clock, uint32_t counter)
    : now_(std::move(clock)), counter_(counter), cries_(std::make_unique<WarCriesIn>()) {}

// Defined here because the header only declares WarCrySend and WarCriesIn, and unique_ptr needs
// the full types to delete them.
FrameCrypt::~FrameCrypt() = default;

void FrameCrypt::SetKeys(uint64_t epoch, uint32_t self, const std::map<uint32_t, FrameKey>& keys) {
  std::lock_guard lock(mu_);
  TimePoint now = now_();
  CatchUpLocked(now);
  if (epochs_.count(epoch) != 0) return;
  auto added = std::make_shared<EpochKeys>(epoch, now, self);
  added->base = keys;
  for (auto it = epochs_.begin(); it != epochs_.end();) {
    EpochKeys& held = *it->second;
    // The expiry is set once, so further epochs do not extend it: if epoch 5 is held, 6 arrives at
    // 3 s and 7 at 5 s, epoch 5 still expires at 13 s.
    if (held.epoch < epoch && !held.expires) held.expires = now + kKeepOld;
    if (held.expires && *held.expires < now) {
      it = epochs_.erase(it);
    } else {
      ++it;
    }
  }
  epochs_.emplace(epoch, added);
  // The first epoch, and the first one after epoch 0, seal at once; others wait for the deadline
  // planned below.
  if (!send_ || (send_->epoch == 0 && epoch != 0)) {
    send_ = added;
    self_ = self;
  }
  PlanLocked();
}

// The counter runs on, so a key that is set again later does not meet counters it has already
// sealed with.
void FrameCrypt::Clear() {
  std::lock_guard lock(mu_);
  switch_at_.reset();
  epochs_.clear();
  send_.reset();
  plain_ = false;
}

bool FrameCrypt::Ready() const {
  std::lock_guard lock(mu_);
  return plain_ || send_ != nullptr;
}

void FrameCrypt::SetPlain(bool plain) {
  std::lock_guard lock(mu_);
  plain_ = plain;
}

bool FrameCrypt::Plain() const {
  std::lock_guard lock(mu_);
  return plain_;
}

void FrameCrypt::CatchUpLocked(TimePoint now) {
  while (switch_at_ && now >= *switch_at_) {
    // Must be cleared before PlanLocked, which leaves a pending deadline alone.
    switch_at_.reset();
    SwitchLocked(now);
    PlanLocked();
  }
}

// Epochs can arrive out of numeric order, so every one above the sending epoch is compared: with 7
// arriving at 2.0 s and 6 at 2.5 s, the deadline is 3.2 s.
void FrameCrypt::PlanLocked() {
  if (switch_at_ || !send_) return;
  for (auto it = epochs_.upper_bound(send_->epoch); it != epochs_.end(); ++it) {
    TimePoint due = it->second->at + kSwitchAfter;
    if (!switch_at_ || due < *switch_at_) switch_at_ = due;
  }
}

void FrameCrypt::SwitchLocked(TimePoint now) {
  if (!send_) return;
  // Takes the highest epoch that has waited long enough and passes over those between. Any still
  // higher one is not due yet, so planning again gives a later deadline.
  for (auto it = epochs_.rbegin(); it != epochs_.rend() && it->first > send_->epoch; ++it) {
    if (now - it->second->at >= kSwitchAfter) {
      send_ = it->second;
      self_ = send_->self;
      return;
    }
  }
}

std::vector<uint8_t> FrameCrypt::Seal(FrameCodec codec, std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  // A failed try can leave ciphertext in out, so the result is a fresh empty vector.
  return SealUsing(codec, frame, false, out) ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> FrameCrypt::SealWarCry(FrameCodec codec, std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  return SealUsing(codec, frame, true, out) ? out : std::vector<uint8_t>{};
}

// Go by the return value: after false, out may still hold bytes that must not be sent.
bool FrameCrypt::SealInto(FrameCodec codec, std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  return SealUsing(codec, frame, false, out);
}

bool FrameCrypt::SealWarCryInto(FrameCodec codec, std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  return SealUsing(codec, frame, true, out);
}

std::optional<FrameCrypt::Sealer> FrameCrypt::SealerLocked(bool war_cry, TimePoint now) {
  if (war_cry) {
    // War cries are refused in plain mode, where the frame would go out unsealed.
    if (plain_ || !cry_out_) return std::nullopt;
    auto active = cry_out_->Active(now);
    if (!active) return std::nullopt;
    return Sealer{active->first, active->second};
  }
  if (!send_) return std::nullopt;
  return Sealer{send_, self_};
}

bool FrameCrypt::SealUsing(FrameCodec codec, std::span<const uint8_t> frame, bool war_cry,
                           std::vector<uint8_t>& out) {
  out.clear();
  {
    std::lock_guard lock(mu_);
    if (plain_) {
      if (war_cry) return false;
      out.assign(frame.begin(), frame.end());
      return true;
    }
  }
  // The sealed frame is built in the caller's buffer: an access unit is normalised
  // straight into it, a whole frame copied, and both sealed where they lie.
  out.reserve(frame.size() + (codec == FrameCodec::h264 ? kNormalizeSlack : 0) + kMaxSealHeader +
              kTrailerOverhead);
  thread_local SealedHeader head;  // keeps the room of its ranges from frame to frame
  if (head.ranges.capacity() > kKeepRanges) head.ranges = {};
  head.ranges.clear();
  if (codec == FrameCodec::h264) NormalizeInto(frame, out, head.ranges);

  for (int attempt = 0; attempt < kSealAttempts; ++attempt) {
    std::shared_ptr<const FrameCipher> cipher;
    {
      std::lock_guard lock(mu_);
      TimePoint now = now_();
      CatchUpLocked(now);
      auto sealer = SealerLocked(war_cry, now);
      if (!sealer) return false;
      // The last counter handed out is 4294967295; from then on every sealing fails.
      if (counter_ == std::numeric_limits<uint32_t>::max()) return false;  // never wraps
      // Each attempt spends a counter, even one that fails later, so no two share one.
      head.counter = ++counter_;
      head.epoch = sealer->keys->epoch;
      head.sender = sealer->sender;
      // The top 8 bits of the counter pick the generation: 16777215 is still in generation 0,
      // 16777216 starts generation 1.
      auto aead = sealer->keys->Aead(head.sender, head.counter >> 24);
      if (!aead) return false;
      cipher = *aead;
    }
    if (SealedHeaderSize(head) > kMaxSealHeader) {
      if (!too_many_ranges_logged.exchange(true)) {
        Logf("frames: a frame of %zu clear ranges is too many to seal; such frames don't go out",
             head.ranges.size());
      }
      return false;
    }
    if (codec != FrameCodec::h264) {
      out.assign(frame.begin(), frame.end());
    } else if (attempt > 0) {
      NormalizeInto(frame, out, head.ranges);  // the spent attempt left ciphertext behind
    }
    if (!SealInPlace(*cipher, head, out)) return false;
    // A whole frame is done after one pass. An access unit goes round again if its ciphertext
    // happens to form a start code, and the new counter changes the outcome.
    if (codec != FrameCodec::h264 || OnlyClearStartCodes(out, head.ranges)) return true;
  }
  return false;
}

std::shared_ptr<EpochKeys> FrameCrypt::ReceiverLocked(uint64_t epoch, uint32_t sender,
                                                      TimePoint now, std::string* leader) {
  if (epoch < kWarCryEpochBase) {
    auto it = epochs_.find(epoch);
    if (it == epochs_.end()) return nullptr;
    // Expired epochs are also dropped here, since SetKeys clears them only when another epoch
    // arrives.
    if (it->second->expires && *it->second->expires < now) {
      epochs_.erase(it);
      return nullptr;
    }
    return it->second;
  }
  // The distance from the base is the war-cry id: base + 3 looks up war cry 3.
  auto found = cries_->Find(epoch - kWarCryEpochBase, sender, now);
  if (!found) return nullptr;
  *leader = std::move(found->leader);
  return found->keys;
}

Result<OpenedFrame> FrameCrypt::OpenFrom(std::span<const uint8_t> frame) {
  auto parsed = ParseSealed(frame);
  std::shared_ptr<EpochKeys> keys;
  std::shared_ptr<const FrameCipher> cipher;
  OpenedFrame opened;
  {
    std::lock_guard lock(mu_);
    // Checked before the parse result, because a plain frame need not parse as a sealed one.
    if (plain_) return OpenedFrame{std::vector<uint8_t>(frame.begin(), frame.end()), {}};
    if (!parsed) return std::move(parsed).error();
    TimePoint now = now_();
    CatchUpLocked(now);
    const SealedHeader& head = parsed->head;
    // The shared pointer keeps the replay windows alive if the epoch is dropped during decryption.
    keys = ReceiverLocked(head.epoch, head.sender, now, &opened.leader);
    if (!keys) return Error(std::string(kNoKey));
    if (keys->Replayed(head.sender, head.counter)) return Error(std::string(kReplayedFrame));
    auto aead = keys->Aead(head.sender, head.counter >> 24);
    if (!aead) return std::move(aead).error();
    cipher = *aead;
  }
  auto plain = OpenSealed(*cipher, *parsed);
  if (!plain) return std::move(plain).error();
  {
    std::lock_guard lock(mu_);
    // Another thread may have opened the same frame meanwhile.
    if (keys->Replayed(parsed->head.sender, parsed->head.counter)) {
      return Error(std::string(kReplayedFrame));
    }
    // Recorded only after the tag has matched, so a frame that fails authentication does not use
    // up its counter.
    keys->Saw(parsed->head.sender, parsed->head.counter);
  }
  opened.frame = std::move(*plain);
  return opened;
}

Result<std::vector<uint8_t>> FrameCrypt::Open(std::span<const uint8_t> frame) {
  auto opened = OpenFrom(frame);
  if (!opened) return std::move(opened).error();
  return std::move(opened->frame);
}

void FrameCrypt::SetWarCrySend(uint64_t id, uint32_t generation, std::span<const uint8_t> key) {
  if (!WarCryIdFits(id) || generation == 0 || key.size() != kFrameKeySize) return;
  std::lock_guard lock(mu_);
  TimePoint now = now_();
  // Another id replaces the whole sending state with its generations; the same id adds a
  // generation to it.
  if (!cry_out_ || cry_out_->id() != id) cry_out_ = std::make_unique<WarCrySend>(id, now);
  cry_out_->Add(generation, ToKey(key), now);
}

bool FrameCrypt::WarCryReady() {
  std::lock_guard lock(mu_);
  return cry_out_ && cry_out_->Active(now_()).has_value();
}

void FrameCrypt::ClearWarCrySend() {
  std::lock_guard lock(mu_);
  cry_out_.reset();
}

bool FrameCrypt::SetWarCryKey(uint64_t id, uint32_t generation, std::string_view leader,
                              std::span<const uint8_t> key) {
  // An empty leader is refused because OpenedFrame uses it to mean a frame that is not a war cry.
  if (!WarCryIdFits(id) || generation == 0 || leader.empty() || key.size() != kFrameKeySize) {
    return false;
  }
  std::lock_guard lock(mu_);
  return cries_->Add(id, generation, leader, ToKey(key), now_());
}

void FrameCrypt::DropWarCry(uint64_t id) {
  std::lock_guard lock(mu_);
  cries_->Drop(id);
}

void FrameCrypt::ClearWarCries() {
  std::lock_guard lock(mu_);
  cries_->Clear();
}

}  // namespace orvy::media
