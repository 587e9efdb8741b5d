/*
 * Turns a sender's base key into one cipher per generation on first request and serves it from a
 * map afterwards. Checking for a replay and recording a counter are separate calls, so a caller
 * can decrypt in between and record authentic frames only.
 */
#include "media/sealing/epoch_keys.h"

#include <openssl/crypto.h>

namespace orvy::media {

EpochKeys::~EpochKeys() {
  for (auto& [sender, key] : base) OPENSSL_cleanse(key.data(), key.size());
}

Result<std::shared_ptr<const FrameCipher>> EpochKeys::Aead(uint32_t sender, uint32_t generation) {
  auto cached = aeads.find({sender, generation});
  if (cached != aeads.end()) return cached->second;
  auto key = base.find(sender);
  if (key == base.end()) return Error(std::string(kNoKey));
  auto derived = DeriveFrameKey(key->second, generation);
  if (!derived) return std::move(derived).error();
  auto cipher = std::make_shared<const FrameCipher>(*derived);
  // The cipher holds its own copy of the key by now.
  OPENSSL_cleanse(derived->data(), derived->size());
  aeads.emplace(std::make_pair(sender, generation), cipher);
  return cipher;
}

bool EpochKeys::Replayed(uint32_t sender, uint32_t counter) const {
  auto w = windows.find(sender);
  return w != windows.end() && w->second.Replayed(counter);
}

void EpochKeys::Saw(uint32_t sender, uint32_t counter) { windows[sender].Saw(counter); }

void EpochKeys::ForgetSender(uint32_t sender) {
  auto key = base.find(sender);
  if (key != base.end()) {
    OPENSSL_cleanse(key->second.data(), key->second.size());
    base.erase(key);
  }
  // Pairs sort by sender first, so this range spans all the sender's generations. Its replay
  // window stays.
  aeads.erase(aeads.lower_bound({sender, 0}), aeads.upper_bound({sender, UINT32_MAX}));
}

}  // namespace orvy::media
