// The war cry's state and its pure pieces: the fixed errors, the one-slot waiters of an
// arming, the rule table of the switch and the key, the reset and the page's value. The
// audio side keeps one WarCryState under the engine's mu and runs the operations
// (voice_war_cry.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "media/base/engine_values.h"

namespace orvy::media {

Error WarCryNotInVoice();  // "war_cry_not_in_voice"
Error WarCryMuted();       // "war_cry_muted"
Error WarCryNoAnswer();    // "war_cry_no_answer"

// One arming's answer slot: the first answer stays, later ones are dropped, and answering
// never waits for the one who waits.
class WarCryWaiter {
 public:
  void answer(Status st);
  // Ends a wait with no answer.
  void expire();
  // Waits for an answer or the expiry; none when it expired unanswered.
  std::optional<Status> wait();
  std::optional<Status> answered();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> answer_;
  bool expired_ = false;
};

struct WarCryIn {
  std::string guild_id;
  std::string channel_id;
};

struct WarCryState {
  bool armed = false;  // the service confirmed targets for id
  bool asked = false;  // a "VOICE_WAR_CRY" is out, unanswered
  bool rearm = false;  // ask again after the offer that ends a rejoin
  uint64_t id = 0;
  std::string guild_id;
  std::vector<std::string> channel_ids;
  std::string channel;
  int64_t rooms = 0;
  int64_t people = 0;
  std::optional<Json> left_out;  // as the service sent it
  bool on = false;               // switched or held
  bool told = false;             // "VOICE_WAR_CRY_ON" true was sent for id
  bool switched = false;         // the page's switch
  bool held = false;             // the key is held (hold mode)
  std::string code;              // of the last war-cry error
  std::vector<std::shared_ptr<WarCryWaiter>> waiters;
  std::map<std::string, WarCryIn> in;  // who cries into this room, by user id

  // Back to zero, keeping the targets and who cries in.
  void reset();
  // Takes the waiters; answer them after with one answer each.
  std::vector<std::shared_ptr<WarCryWaiter>> takeWaiters() { return std::exchange(waiters, {}); }
};

// What changes the switch and the held key.
enum class CryCause {
  set,          // the page's switch: value
  hold_key,     // the key in hold mode went down or up: value
  toggle_key,   // the key in toggle mode went down
  muted,        // the user muted
  key_dropped,  // the key's binding changed while held
};
// The new (switched, held).
std::pair<bool, bool> CryRule(CryCause cause, bool value, bool switched, bool held);

// "voice:war_cry": every field; ready = armed and a send generation is active.
Json WarCryEvent(const WarCryState& s, bool send_ready);

}  // namespace orvy::media
