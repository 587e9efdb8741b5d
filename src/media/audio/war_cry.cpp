/*
 * Holds the war cry's error values, waiters, switch rule, reset and page value. A thread blocks in
 * wait() until another calls answer() or expire(), with the waiter's own mutex guarding both
 * outcomes.
 */
#include "media/audio/war_cry.h"

namespace orvy::media {

Error WarCryNotInVoice() { return WarCryError("war_cry_not_in_voice", "join a voice room of that server to use Dada"); }
Error WarCryMuted() { return WarCryError("war_cry_muted", "unmute to use Dada"); }
Error WarCryNoAnswer() { return WarCryError("war_cry_no_answer", "the server didn't answer: try again"); }

void WarCryWaiter::answer(Status st) {
  {
    std::lock_guard lock(mu_);
    // Expiry is not checked here, so an answer that comes after it is still kept and answered()
    // returns it.
    if (answer_) return;
    answer_ = std::move(st);
  }
  cv_.notify_all();
}

void WarCryWaiter::expire() {
  {
    std::lock_guard lock(mu_);
    expired_ = true;
  }
  cv_.notify_all();
}

std::optional<Status> WarCryWaiter::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return answer_.has_value() || expired_; });
  // If both an answer and the expiry arrived, the answer wins.
  return answer_;
}

std::optional<Status> WarCryWaiter::answered() {
  std::lock_guard lock(mu_);
  return answer_;
}

// Waiters are not kept, so call takeWaiters() first: one dropped here can no longer be answered
// through this state.
void WarCryState::reset() {
  WarCryState kept;
  kept.in = std::move(in);
  kept.guild_id = std::move(guild_id);
  kept.channel_ids = std::move(channel_ids);
  *this = std::move(kept);
}

std::pair<bool, bool> CryRule(CryCause cause, bool value, bool switched, bool held) {
  switch (cause) {
    case CryCause::set:
      return {value, held};
    case CryCause::hold_key:
      return {switched, value};
    case CryCause::toggle_key:
      // Either source counts as on: with switched false and held true, the toggle gives false,
      // false and so turns the cry off.
      return {!(switched || held), false};
    case CryCause::muted:
      return {false, false};
    case CryCause::key_dropped:
      return {switched, false};
  }
  return {switched, held};
}

Json WarCryEvent(const WarCryState& s, bool send_ready) {
  Json ids = Json::array();
  for (const std::string& id : s.channel_ids) ids.push_back(id);
  // Before any left-out value is stored, the page still gets the same shape with zeros.
  Json left_out = s.left_out ? *s.left_out : Json{{"rooms", Json::array()}, {"people", 0}, {"update", 0}};
  Json event;
  Json::object_t& o = ObjectRoom(event, 11);
  o.emplace_back("armed", s.armed);
  o.emplace_back("on", s.on);
  o.emplace_back("guild_id", s.guild_id);
  o.emplace_back("channel_ids", std::move(ids));
  o.emplace_back("channel_id", s.channel);
  o.emplace_back("rooms", s.rooms);
  o.emplace_back("people", s.people);
  o.emplace_back("left_out", std::move(left_out));
  o.emplace_back("war_cry_id", s.id);
  o.emplace_back("ready", s.armed && send_ready);
  o.emplace_back("code", s.code);
  return event;
}

}  // namespace orvy::media
