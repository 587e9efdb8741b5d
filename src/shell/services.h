// The subsystems App owns but that live in their own folders, as the shell sees them. Until a
// subsystem arrives its least form stands in: present, answering every call, doing nothing
// the user could notice.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvy::shell {

// The analytics and crash-report client. Every method is safe from any thread.
class Analytics {
 public:
  virtual ~Analytics() = default;
  // true: the user is back (a session starts when none runs); false: marks when the user
  // went idle, keeping an earlier mark.
  virtual void SetActive(bool active) = 0;
  virtual void Event(const std::string& name, const nlohmann::ordered_json& properties) = 0;
  // Levels 0 debug, 1 info, 2 warn, 3 error, 4 fatal.
  virtual void Log(int level, const std::string& line, const nlohmann::ordered_json& properties) = 0;
  // Once: ends the session with one last delivery of at most 2 s; later calls do nothing.
  virtual void Close() = 0;
};

// The client of this build: switched off, it accepts and ignores every call.
std::shared_ptr<Analytics> StartAnalytics();

class Follower;

// The desktop integration that watches the system: presence and running game (started once
// when App is built) and the voice follower (told of every change of the main window).
class Watchers {
 public:
  virtual ~Watchers() = default;
  virtual void Start() = 0;
  virtual void WindowChanged() = 0;
};

// This build's: Start starts the follower's thread, each window change wakes it.
std::unique_ptr<Watchers> DesktopWatchers(std::shared_ptr<Follower> follower);

}  // namespace orvy::shell
