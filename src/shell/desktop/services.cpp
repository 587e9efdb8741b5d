/*
 * Joins the voice follower and the activity watchers behind one Watchers object, which passes each
 * call to the one concerned.
 */
#include "shell/desktop/services.h"

#include "shell/desktop/follower.h"

namespace orvy::shell {

namespace {

class FollowerWatchers final : public Watchers {
 public:
  FollowerWatchers(std::shared_ptr<Follower> follower, ActivityDeps activity)
      : follower_(std::move(follower)), activity_(std::move(activity)) {}
  void Start() override {
    follower_->Start();
    activity_.Start();
  }
  void WindowChanged() override { follower_->WindowChanged(); }
  void WakeActivity() override { activity_.WakeGame(); }
  // Only the activity watchers end here; the follower's thread runs on until Follower::Stop or its
  // destructor, and other holders may keep it alive.
  void Stop() override { activity_.Stop(); }

 private:
  std::shared_ptr<Follower> follower_;
  ActivityWatchers activity_;
};

}  // namespace

std::unique_ptr<Watchers> DesktopWatchers(std::shared_ptr<Follower> follower, ActivityDeps activity) {
  return std::make_unique<FollowerWatchers>(std::move(follower), std::move(activity));
}

}  // namespace orvy::shell
