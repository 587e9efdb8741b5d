#include "shell/services.h"

namespace orvy::shell {

namespace {

class AnalyticsOff final : public Analytics {
 public:
  void SetActive(bool) override {}
  void Event(const std::string&, const nlohmann::ordered_json&) override {}
  void Log(int, const std::string&, const nlohmann::ordered_json&) override {}
  void Close() override {}
};

class NoWatchers final : public Watchers {
 public:
  void Start() override {}
  void WindowChanged() override {}
};

}  // namespace

std::shared_ptr<Analytics> StartAnalytics() { return std::make_shared<AnalyticsOff>(); }
std::unique_ptr<Watchers> IdleWatchers() { return std::make_unique<NoWatchers>(); }

}  // namespace orvy::shell
