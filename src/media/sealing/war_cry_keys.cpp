/*
 * Keeps one key per generation for sealing and for opening. A new sending key waits as pending and
 * takes over in the first call after its delay, as no timer runs here. On the receiving side older
 * generations get an expiry, applied when Find is asked for them.
 */
#include "media/sealing/war_cry_keys.h"

#include <algorithm>

namespace orvy::media {

WarCrySend::WarCrySend(uint64_t id, TimePoint now)
    : id_(id), keys_(std::make_shared<EpochKeys>(kWarCryEpochBase + id, now, 0)) {}

void WarCrySend::Add(uint32_t generation, const FrameKey& key, TimePoint now) {
  // Promotes a pending generation that is due, so the test below compares with the current active
  // one.
  Active(now);
  if (keys_->base.count(generation) != 0 || generation <= gen_) return;
  keys_->base[generation] = key;
  // A higher generation restarts the wait: if 6 arrives 0.5 s after 5, 5 is passed over and 6 is
  // due 0.8 s from now.
  if (generation > next_) {
    next_ = generation;
    next_at_ = now;
  }
}

std::optional<std::pair<std::shared_ptr<EpochKeys>, uint32_t>> WarCrySend::Active(TimePoint now) {
  if (next_ != 0 && now - next_at_ >= kWarCryPromoteAfter) {
    gen_ = next_;
    next_ = 0;
    while (!keys_->base.empty() && keys_->base.begin()->first < gen_) {
      keys_->ForgetSender(keys_->base.begin()->first);
    }
  }
  if (gen_ == 0) return std::nullopt;
  return std::make_pair(keys_, gen_);
}

bool WarCriesIn::Add(uint64_t id, uint32_t generation, std::string_view leader,
                     const FrameKey& key, TimePoint now) {
  auto it = cries_.find(id);
  if (it == cries_.end()) {
    // When full, the war cry whose last key came longest ago makes room; repeated keys count,
    // lookups do not.
    if (cries_.size() >= kMaxCries) {
      auto oldest = std::min_element(cries_.begin(), cries_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      });
      cries_.erase(oldest);
    }
    CryIn cry;
    cry.leader = std::string(leader);
    cry.keys = std::make_shared<EpochKeys>(kWarCryEpochBase + id, now, 0);
    it = cries_.emplace(id, std::move(cry)).first;
  }
  CryIn& cry = it->second;
  if (cry.leader != leader) return false;
  cry.at = now;
  if (cry.keys->base.count(generation) != 0) return true;
  if (generation < cry.newest) {
    cry.keys->base[generation] = key;
    cry.expires[generation] = now + kWarCryKeepOld;
    return true;
  }
  // Runs before the new key goes in, so the newest generation gets no expiry.
  for (const auto& [held, unused] : cry.keys->base) {
    cry.expires.emplace(held, now + kWarCryKeepOld);  // keeps an expiry already set
  }
  cry.keys->base[generation] = key;
  cry.newest = generation;
  return true;
}

std::optional<WarCriesIn::Found> WarCriesIn::Find(uint64_t id, uint32_t generation,
                                                  TimePoint now) {
  auto it = cries_.find(id);
  if (it == cries_.end()) return std::nullopt;
  CryIn& cry = it->second;
  auto exp = cry.expires.find(generation);
  if (exp != cry.expires.end() && exp->second < now) {
    cry.keys->ForgetSender(generation);
    cry.expires.erase(exp);
  }
  if (cry.keys->base.count(generation) == 0) return std::nullopt;
  return Found{cry.keys, cry.leader};
}

}  // namespace orvy::media
