// The adapter for a structured log: records whose message is a planned log key become log
// lines, the rest breadcrumbs, and every record still reaches the next handler when it
// wants it. The program installs none; a host that embeds the client may.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/qeltanalytics/qeltanalytics.h"

namespace orvy::qeltanalytics {

// Levels on the structured log's scale: debug -4, info 0, warning 4, error 8.
inline constexpr int kLogDebug = -4;
inline constexpr int kLogInfo = 0;
inline constexpr int kLogWarn = 4;
inline constexpr int kLogError = 8;

using Attrs = std::vector<std::pair<std::string, nlohmann::json>>;

struct LogRecord {
  int level = kLogInfo;
  std::string message;
  std::chrono::system_clock::time_point time{};  // zero: now
  Attrs attrs;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
  virtual std::shared_ptr<LogSink> WithAttrs(const Attrs& attrs) = 0;
  virtual std::shared_ptr<LogSink> WithGroup(const std::string& name) = 0;
};

// A sink around `next` that feeds the client first.
std::shared_ptr<LogSink> LogHandler(std::shared_ptr<Client> client, std::shared_ptr<LogSink> next);

}  // namespace orvy::qeltanalytics
