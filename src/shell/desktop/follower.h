// The voice follower: the one background task that keeps the desktop in step with the
// user's own voice state. The engine tells it of every change of that state and of the
// speaking streams, the main window of each show, hide and (un)minimise; the follower wakes
// and decides, on its own thread, whether the screen must be kept awake (sharing the screen,
// or watching a stream in the shown window).
//
// No tray: this platform creates no tray icon, so the tray's tooltip is not followed.
//
// Locks (in this order, never the reverse; none is held while another is taken, except the
// engine's hooks lock around OnSelf and OnSpeaking):
//   the engine's hooks lock (the hooks are called under it)
//   mu_        guards view_ and room_
//   kick_mu_   guards kicked_, busy_, stopping_ and wakes the thread and the waiters
// windowMoved is an atomic read and cleared with one exchange. The keep-awake state
// (awake_, last_self_, first_) belongs to the follower's thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/base/engine_values.h"
#include "platform/awake.h"

namespace orvy::shell {

inline constexpr std::string_view kSharingReason = "Orvy: you are sharing your screen";
inline constexpr std::string_view kWatchingReason = "Orvy: you are watching a stream";

// What the follower knows of the voice state.
struct VoiceView {
  media::Self self;
  std::vector<std::string> speaking;  // sorted stream keys; "me" is the own microphone
  bool Speaks(std::string_view key) const { return std::binary_search(speaking.begin(), speaking.end(), key); }
};

// The people of the call as the page hands them to the in-game overlay. This system has no
// overlay; the follower keeps the latest room all the same.
struct OverlayPerson {
  std::string id, name, initials, color, ink, avatar;
  bool muted = false, server_muted = false, deafened = false, live = false, watching = false;
};
struct OverlayRoom {
  std::string channel_id;
  std::string me;
  std::vector<OverlayPerson> people;
};

// The keep-awake reason for a view: sharing wins and holds whether the window is shown or
// not; watching holds only while the main window is shown; else "".
std::string AwakeReason(const media::Self& self, const std::function<bool()>& window_shown);

class Follower {
 public:
  struct Deps {
    std::shared_ptr<platform::AwakeInhibitor> awake;
    // The main window exists, is visible and is not minimised. Called on the follower's
    // thread: it must read what the window's signals keep, never the toolkit.
    std::function<bool()> window_shown;
    // The log (Logf when empty).
    std::function<void(const std::string& line)> log;
  };

  explicit Follower(Deps deps);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Starts the thread, whose first pass always decides on keeping awake. Once.
  void Start();
  // Ends the thread after the pass it is in; the hold, if any, stays until the process
  // leaves the bus. Idempotent; the hooks stay harmless afterwards.
  void Stop();

  // ---- The engine's hooks: they only store and wake, and never call the engine.
  void OnSelf(const media::Self& self);
  void OnSpeaking(const std::vector<std::string>& keys);
  // The main window was shown, hidden, minimised, unminimised or restored.
  void WindowChanged();

  // A copy of the view.
  VoiceView Now() const;

  // The page's overlay room, kept and read under mu_; nothing on this system draws it.
  void SetOverlayRoom(OverlayRoom room);
  OverlayRoom Room() const;

  // ---- For tests: a wake-up is pending (there is only ever one), and a wait until none is
  // pending and no pass runs (false when that took longer than `limit`).
  bool Kicked() const;
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Kick();
  void Run();
  void Pass();
  void KeepAwake(const VoiceView& view);
  void Log(const std::string& line);

  Deps deps_;

  mutable std::mutex mu_;
  VoiceView view_;
  OverlayRoom room_;

  mutable std::mutex kick_mu_;
  std::condition_variable kick_cv_;
  bool kicked_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;

  std::atomic<bool> window_moved_{false};

  // The follower's thread only.
  struct Awake {
    std::optional<uint32_t> hold;
    std::string reason;
  } awake_;
  media::Self last_self_;
  bool first_ = true;
};

// Ties the follower to an engine's self and speaking hooks (any engine with SetSelfHook and
// SetSpeakingHook taking the follower's hook types). The hooks hold the follower.
template <class Engine>
void FollowEngine(Engine& engine, const std::shared_ptr<Follower>& follower) {
  engine.SetSelfHook([follower](const media::Self& self) { follower->OnSelf(self); });
  engine.SetSpeakingHook([follower](const std::vector<std::string>& keys) { follower->OnSpeaking(keys); });
}

}  // namespace orvy::shell
