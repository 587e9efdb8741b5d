// War-cry key families: the keys one user's war cry is sealed with, one 16-byte key per
// key generation, on the sending side (the own war cry, at most one) and the receiving
// side (other users' war cries, at most 16). A war-cry frame names the epoch 2^52 + id
// and, in its sender field, the generation that sealed it.
//
// Pure state with time passed in; FrameCrypt guards it with its one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/base/clock.h"
#include "media/sealing/epoch_keys.h"

namespace orvy::media {

inline constexpr uint64_t kWarCryEpochBase = uint64_t{1} << 52;

// A generation seals only this long after it arrived, so listeners hold it in time.
inline constexpr Duration kWarCryPromoteAfter = std::chrono::milliseconds(800);
// An older received generation lives on this long after a newer one arrived.
inline constexpr Duration kWarCryKeepOld = std::chrono::seconds(10);

// The send family of the own war cry.
class WarCrySend {
 public:
  WarCrySend(uint64_t id, TimePoint now);

  uint64_t id() const { return id_; }

  // Takes a generation's key unless it is held already or not above the active one; a
  // generation above the pending one becomes pending from now.
  void Add(uint32_t generation, const FrameKey& key, TimePoint now);

  // Promotes a pending generation that arrived at least 0.8 s ago (dropping every lower
  // generation) and gives the family with its active generation, or nothing.
  std::optional<std::pair<std::shared_ptr<EpochKeys>, uint32_t>> Active(TimePoint now);

 private:
  uint64_t id_;
  std::shared_ptr<EpochKeys> keys_;
  uint32_t gen_ = 0;   // active, 0 for none
  uint32_t next_ = 0;  // pending, 0 for none
  TimePoint next_at_{};
};

// Received war cries by id.
class WarCriesIn {
 public:
  static constexpr size_t kMaxCries = 16;

  // Holds a received key. False when the war cry is held with another leader.
  bool Add(uint64_t id, uint32_t generation, std::string_view leader, const FrameKey& key,
           TimePoint now);

  struct Found {
    std::shared_ptr<EpochKeys> keys;
    std::string leader;
  };
  // The family that holds this generation's key, forgetting the generation first when
  // its time ran out; nothing when the key is not held.
  std::optional<Found> Find(uint64_t id, uint32_t generation, TimePoint now);

  void Drop(uint64_t id) { cries_.erase(id); }
  void Clear() { cries_.clear(); }
  size_t size() const { return cries_.size(); }
  bool Holds(uint64_t id) const { return cries_.count(id) != 0; }

 private:
  struct CryIn {
    std::string leader;
    std::shared_ptr<EpochKeys> keys;
    uint32_t newest = 0;
    std::map<uint32_t, TimePoint> expires;
    TimePoint at{};
  };

  std::map<uint64_t, CryIn> cries_;
};

}  // namespace orvy::media
