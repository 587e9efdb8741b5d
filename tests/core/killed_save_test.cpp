// A process killed at any moment of a save leaves a config.json that still decodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "core/settings_files.h"
#include "core/temp_dir.h"

extern char** environ;

namespace orvy::core {
namespace {

namespace fs = std::filesystem;

std::string Driver() { return SESSION_DRIVER; }

TEST(KilledSave, NeverLeavesATornConfig) {
  orvy::testing::TempDir tmp;
  fs::path config = tmp.path() / "config.json";
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    std::string driver = Driver();
    std::string dir = tmp.path().string();
    char* argv[] = {driver.data(), const_cast<char*>("save-loop"), dir.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, driver.c_str(), nullptr, nullptr, argv, environ), 0);

    // Wait for the first whole save of this round (the file of the round before is gone).
    for (int i = 0; i < 3000 && !fs::exists(config); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(config)) << "the driver never saved";
    // Let it run into the middle of some later save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver stopped on its own: " << status;

    auto bytes = ReadSettingsFile(config);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    ASSERT_TRUE(bytes->has_value());
    auto doc = nlohmann::json::parse(**bytes, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "round " << round << ": config.json does not decode";
    EXPECT_TRUE(doc.contains("server_url"));
    EXPECT_EQ(doc["tests"]["staging"]["server_url"].get<std::string>().size(), 200016u);
    fs::remove(config);
  }
}

}  // namespace
}  // namespace orvy::core
