/*
 * Supplies an analytics client with empty methods and watchers that pass both of their calls
 * straight to the Follower, each handed out as its base class.
 */
#include "shell/services.h"

#include "shell/follower.h"

namespace orvy::shell {

namespace {

// Holds no state, so calls from several threads need no lock.
class AnalyticsOff final : public Analytics {
 public:
  void SetActive(bool) override {}
  void Event(const std::string&, const nlohmann::ordered_json&) override {}
  void Log(int, const std::string&, const nlohmann::ordered_json&) override {}
  void Close() override {}
};

class FollowerWatchers final : public Watchers {
 public:
  explicit FollowerWatchers(std::shared_ptr<Follower> follower) : follower_(std::move(follower)) {}
  void Start() override { follower_->Start(); }
  void WindowChanged() override { follower_->WindowChanged(); }

 private:
  // Shared ownership: the follower stays alive at least as long as these watchers.
  std::shared_ptr<Follower> follower_;
};

}  // namespace

std::shared_ptr<Analytics> StartAnalytics() { return std::make_shared<AnalyticsOff>(); }
std::unique_ptr<Watchers> DesktopWatchers(std::shared_ptr<Follower> follower) {
  return std::make_unique<FollowerWatchers>(std::move(follower));
}

}  // namespace orvy::shell
