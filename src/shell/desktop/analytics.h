// The run's analytics client: its settings, and the client behind the shell's Analytics.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/qeltanalytics/qeltanalytics.h"
#include "shell/desktop/paths.h"
#include "shell/desktop/services.h"

namespace orvy::shell {

// This build's settings: the built-in key, the running version, Desktop, the embedded plan
// and the analytics folder; debug lines only with a development key.
qeltanalytics::Config AnalyticsConfig(const Getenv& getenv);

// Starts the client. When ANALYTICS_TEST is exactly "1" it runs `test` on it (the client's
// Test when empty) and tells the page so.
std::shared_ptr<Analytics> StartAnalytics(const Getenv& getenv, qeltanalytics::Config config,
                                          qeltanalytics::Seams seams,
                                          std::function<void(qeltanalytics::Client&)> test = {});

}  // namespace orvy::shell
