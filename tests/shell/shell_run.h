// Runs the shell's start-up on a FakeDesktop in a thread of its own: the test plays the user,
// the page and the system, and reads what the services were told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_credential_store.h"
#include "core/temp_dir.h"
#include "media/sides/absent_sides.h"
#include "platform/fake_desktop.h"
#include "platform/fake_notifier.h"
#include "shell/startup.h"

namespace orvy::shell::testing {

// What the stand-ins were told, in order ("analytics active", "engine close", ...).
class Journal {
 public:
  void Add(std::string what) {
    std::function<std::string(const std::string&)> watch;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(what);
      watch = watch_;
    }
    // Outside the lock: the watcher looks at the program, which may journal too.
    if (std::string seen = watch ? watch(what) : std::string(); !seen.empty()) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(seen));
    }
  }
  // Called with each line as it is added; what it returns (when not empty) is journalled
  // right after it: what the test saw of the program at that moment.
  void Watch(std::function<std::string(const std::string&)> watch) {
    std::lock_guard lock(mu_);
    watch_ = std::move(watch);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& what) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), what));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<std::string(const std::string&)> watch_;
};

class JournalAnalytics final : public Analytics {
 public:
  explicit JournalAnalytics(Journal* j) : j_(j) {}
  void SetActive(bool active) override { j_->Add(active ? "analytics active" : "analytics inactive"); }
  void Event(const std::string& name, const nlohmann::ordered_json&) override { j_->Add("analytics event " + name); }
  void Log(int, const std::string& line, const nlohmann::ordered_json&) override { j_->Add("analytics log " + line); }
  void Close() override { j_->Add("analytics close"); }
  AnalyticsChoice Choice() override { return {}; }
  void SetConsent(bool usage, bool diagnostics) override {
    j_->Add(std::string("analytics consent ") + (usage ? "usage" : "-") + " " + (diagnostics ? "diagnostics" : "-"));
  }
  Status Forward(const std::string&) override { return Ok(); }
  nlohmann::ordered_json PageStart() override { return nlohmann::ordered_json::object(); }

 private:
  Journal* j_;
};

// The engine's audio side, which the engine's Close reaches last: its devices close.
class JournalAudio final : public media::AbsentAudio {
 public:
  JournalAudio(media::EngineServices& s, Journal* j) : AbsentAudio(s), j_(j) {}
  void closeDevices() override { j_->Add("engine close"); }

 private:
  Journal* j_;
};

class JournalWatchers final : public Watchers {
 public:
  explicit JournalWatchers(Journal* j) : j_(j) {}
  void Start() override { j_->Add("watchers start"); }
  void WindowChanged() override { j_->Add("window changed"); }

 private:
  Journal* j_;
};

// A launch on the stand-ins: the environment is `env` alone, the keyring lives in memory,
// analytics and the engine write into `journal`, and notifications go to a fake notifier that
// starts. Both must outlive the run.
inline Launch StandInLaunch(const std::map<std::string, std::string>& env, Journal& journal) {
  Launch launch;
  launch.getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  launch.deps.core.credentials = std::make_shared<core::MemoryCredentialStore>();
  launch.deps.analytics = std::make_shared<JournalAnalytics>(&journal);
  launch.deps.engine.audio = [&journal](media::EngineServices& s) { return std::make_unique<JournalAudio>(s, &journal); };
  launch.deps.notifier = platform::FakeNotifier::Factory(std::make_shared<platform::FakeNotifier::Shared>());
  return launch;
}

class ShellRun {
 public:
  // The settings folder is a fresh temporary one holding `files` (name -> bytes); `env` adds
  // to the environment; `tweak` changes the launch last.
  explicit ShellRun(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::map<std::string, std::string>& files = {},
                    const std::function<void(Launch&)>& tweak = {})
      : env_(std::move(env)) {
    env_.emplace("ORVY_CONFIG_DIR", dir_.path().string());
    for (const auto& [name, bytes] : files) std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    Launch launch = StandInLaunch(env_, journal_);
    launch.args = std::move(args);
    launch.deps.core.credentials = keyring_;
    launch.deps.watchers = std::make_unique<JournalWatchers>(&journal_);
    launch.deps.now_ns = [this] { return now_ns.load(); };
    launch.deps.notifier = platform::FakeNotifier::Factory(notices_);
    launch.make_desktop = [this](std::shared_ptr<platform::Instance>, platform::AppOptions o)
        -> Result<std::unique_ptr<platform::Desktop>> {
      auto d = std::make_unique<platform::FakeDesktop>(std::move(o));
      std::lock_guard lock(mu_);
      desktop_ = d.get();
      return std::unique_ptr<platform::Desktop>(std::move(d));
    };
    launch.on_app = [this](App& app) {
      std::lock_guard lock(mu_);
      app_ = &app;
    };
    if (tweak) tweak(launch);
    result_ = std::async(std::launch::async, [launch = std::move(launch)]() mutable { return RunShell(std::move(launch)); });
    // Bounded so that a broken start-up fails the test instead of hanging it.
    for (int i = 0; i < 2000 && window() == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ShellRun() {
    if (result_.valid()) {
      desktop()->UserQuit();
      result_.wait();
    }
  }

  std::string config_dir() { return env_.at("ORVY_CONFIG_DIR"); }
  platform::FakeDesktop* desktop() {
    std::lock_guard lock(mu_);
    return desktop_;
  }
  platform::FakeWindow* window() {
    platform::FakeDesktop* d = desktop();
    return d == nullptr ? nullptr : d->window(0);
  }
  App& app() {
    std::lock_guard lock(mu_);
    return *app_;
  }
  Journal& journal() { return journal_; }
  // The fake notifier's posts; Click and Fail as the system. Set start_answer in a tweak.
  platform::FakeNotifier::Shared& notices() { return *notices_; }
  core::MemoryCredentialStore& keyring() { return *keyring_; }

  // Calls a page operation; the reply text ({"result": ...} or {"error": ...}) as JSON.
  nlohmann::ordered_json Call(const std::string& op, nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    std::string reply = desktop()->CallPage(nlohmann::ordered_json{{"op", op}, {"args", std::move(args)}}.dump());
    return nlohmann::ordered_json::parse(reply);
  }

  // Quits as the user does and returns the exit status. The desktop is gone afterwards.
  int Quit() {
    desktop()->UserQuit();
    return result_.get();
  }

  std::atomic<int64_t> now_ns{1'000'000'000};

 private:
  orvy::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<core::MemoryCredentialStore> keyring_ = std::make_shared<core::MemoryCredentialStore>();
  Journal journal_;
  std::shared_ptr<platform::FakeNotifier::Shared> notices_ = std::make_shared<platform::FakeNotifier::Shared>();
  std::mutex mu_;
  platform::FakeDesktop* desktop_ = nullptr;
  App* app_ = nullptr;
  std::future<int> result_;
};

}  // namespace orvy::shell::testing
