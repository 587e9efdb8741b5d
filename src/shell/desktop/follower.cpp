#include "shell/desktop/follower.h"

#include "common/log.h"

namespace orvy::shell {

std::string AwakeReason(const media::Self& self, const std::function<bool()>& window_shown) {
  if (self.sharing) return std::string(kSharingReason);
  // Only asked when it matters: the window is not looked at for a share or for nothing.
  if (!self.watching.empty() && window_shown && window_shown()) return std::string(kWatchingReason);
  return "";
}

Follower::Follower(Deps deps) : deps_(std::move(deps)) {}

Follower::~Follower() { Stop(); }

void Follower::Start() {
  {
    std::lock_guard lock(kick_mu_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { Run(); });
  }
  // The engine tells the current state as soon as the hook is set, but the first pass must
  // come even when it told it before the thread was there.
  Kick();
}

void Follower::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(kick_mu_);
    stopping_ = true;
    thread.swap(thread_);
  }
  kick_cv_.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
}

void Follower::OnSelf(const media::Self& self) {
  {
    std::lock_guard lock(mu_);
    view_.self = self;
  }
  Kick();
}

void Follower::OnSpeaking(const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  {
    std::lock_guard lock(mu_);
    view_.speaking = std::move(sorted);
  }
  Kick();
}

void Follower::SetOverlayRoom(OverlayRoom room) {
  std::lock_guard lock(mu_);
  room_ = std::move(room);
}

OverlayRoom Follower::Room() const {
  std::lock_guard lock(mu_);
  return room_;
}

void Follower::WindowChanged() {
  window_moved_.store(true);
  Kick();
}

VoiceView Follower::Now() const {
  std::lock_guard lock(mu_);
  return view_;
}

void Follower::Kick() {
  {
    std::lock_guard lock(kick_mu_);
    if (kicked_) return;  // one wake-up covers every change before the pass reads the view
    kicked_ = true;
  }
  kick_cv_.notify_all();
}

bool Follower::Kicked() const {
  std::lock_guard lock(kick_mu_);
  return kicked_;
}

bool Follower::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(kick_mu_);
  return kick_cv_.wait_for(lock, limit, [this] { return (!kicked_ || stopping_) && !busy_; });
}

void Follower::Run() {
  for (;;) {
    {
      std::unique_lock lock(kick_mu_);
      kick_cv_.wait(lock, [this] { return kicked_ || stopping_; });
      if (stopping_) return;
      kicked_ = false;
      busy_ = true;
    }
    Pass();
    {
      std::lock_guard lock(kick_mu_);
      busy_ = false;
    }
    kick_cv_.notify_all();
  }
}

void Follower::Pass() {
  VoiceView view = Now();
  // The tray step would come here; this platform has no tray icon.
  bool moved = window_moved_.exchange(false);
  if (first_ || moved || !(view.self == last_self_)) KeepAwake(view);
  first_ = false;
  last_self_ = view.self;
}

void Follower::KeepAwake(const VoiceView& view) {
  std::string reason = AwakeReason(view.self, deps_.window_shown);
  // The same reason: the hold (or its refusal) stands; nothing is asked or logged.
  if (reason == awake_.reason) return;
  if (awake_.hold) {
    deps_.awake->Release(*awake_.hold);
    awake_.hold.reset();
  }
  awake_.reason = reason;
  if (reason.empty()) {
    Log("awake: the screen may sleep again");
    return;
  }
  Result<uint32_t> id = deps_.awake->Hold(reason);
  if (!id.ok()) {
    // Not asked again until the reason changes: a service that comes up later does not
    // cover this share or stream.
    Log("awake: could not keep the screen on: " + Wrap("the system refused the power assertion", id.error()).text());
    return;
  }
  awake_.hold = *id;
  Log("awake: keeping the screen on (" + reason + ")");
}

void Follower::Log(const std::string& line) {
  if (deps_.log) {
    deps_.log(line);
  } else {
    LogLine(line);
  }
}

}  // namespace orvy::shell
