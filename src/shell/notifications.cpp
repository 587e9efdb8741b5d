/*
 * Carries a notification from the page's Notify to the desktop notifier, and a click on it back to
 * the page. The notifier is built and started once, on first use, and the outcome is kept for
 * later posts. Clicks are handed on from the notifier's thread with Go, while failed posts and the
 * notifier's own failures meet in NotifyFailed, which logs them. StartDesktop has to run before
 * the first use, because that is when the factory it stores is called.
 */
#include "shell/notifications.h"

#include "common/log.h"
#include "shell/app.h"
#include "shell/operations.h"

namespace orvy::shell {

namespace {

// One or more ASCII digits and nothing else: "42" passes, while "", "-4" and "4a" do not.
bool IsID(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ("12", "x") gives {"12", ""}, and ("x", "34") gives two empty texts, as a thread means nothing
// without its channel.
std::pair<std::string, std::string> ToldOf(const std::string& channel, const std::string& thread) {
  if (!IsID(channel)) return {};
  if (!IsID(thread)) return {channel, ""};
  return {channel, thread};
}

void App::StartDesktop(platform::NotifierFactory make) {
  make_notifier_ = make ? std::move(make) : platform::NewDesktopNotifier;
}

bool App::NotificationsOn() {
  // Threads that come here together wait until the first has finished starting the notifier. A
  // start that fails is not tried again.
  std::call_once(notifier_once_, [this] {
    notifier_ = make_notifier_(platform::Notifier::Callbacks{
        [this](const std::string& channel, const std::string& thread) {
          auto [c, t] = ToldOf(channel, thread);
          // The notifier's thread returns at once; the window is the main thread's.
          Go([this, c = std::move(c), t = std::move(t)] { NotificationClicked(c, t); });
        },
        [this](const std::string& text) { NotifyFailed(text); }});
    notifications_on_ = notifier_->Start() == 1;
  });
  return notifications_on_.load();
}

Status App::PostNotification(const std::string& title, const std::string& body, const std::string& channel,
                             const std::string& thread) {
  if (!NotificationsOn()) return Error(kNoNotifications);
  notifier_->Post(title, body, channel, thread);
  return Ok();
}

void App::ShowNotification(const std::string& title, const std::string& body, const std::string& channel,
                           const std::string& thread) {
  Status posted = PostNotification(title, body, channel, thread);
  if (!posted.ok()) NotifyFailed(posted.error().text());
}

void App::NotifyFailed(const std::string& text) {
  {
    std::lock_guard lock(notify_mu_);
    // Only the last text is kept: the same failure twice in a row is logged once, but A, B, A is
    // logged three times.
    if (text == notify_failed_) return;
    notify_failed_ = text;
  }
  Logf("notifications: %s", text.c_str());
}

void App::NotificationClicked(const std::string& channel, const std::string& thread) {
  ShowMain();
  // The window has come forward by now, even for a click that names no channel.
  if (!channel.empty() && has_desktop_.load()) {
    EmitEvent("push:open", Json{{"channel_id", channel}, {"thread_id", thread}});
  }
}

void AddNotifyOperations(Operations& ops) {
  ops.Add("Notify", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("Notify", args, 3));
    auto title = ops::ReadArg<std::string>("Notify", args, 0, "title");
    if (!title.ok()) return title.error();
    auto body = ops::ReadArg<std::string>("Notify", args, 1, "body");
    if (!body.ok()) return body.error();
    // Missing entries, and a missing object, count as empty.
    const Json& data = args[2];
    if (!data.is_null() && !data.is_object()) return ops::ArgError("Notify", 2, "data", ops::MustBe("an object"));
    auto text = [&](const char* key) {
      if (!data.is_object()) return std::string();
      auto it = data.find(key);
      return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto [channel, thread] = ToldOf(text("channel_id"), text("thread_id"));
    app.ShowNotification(*title, *body, channel, thread);
    return std::string();
  });
}

}  // namespace orvy::shell
