// A process killed at any moment of a save leaves a config.json that still decodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// The driver in its save-loops form, spoken to through pipes: each Start() has it fork a
// process that saves until killed. Whatever a failed assertion leaves running ends with it.
class SaveLoops {
 public:
  explicit SaveLoops(const std::string& dir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&files, in[1]);
    ::posix_spawn_file_actions_addclose(&files, out[0]);
    std::string driver = Driver();
    std::string folder = dir;
    char* argv[] = {driver.data(), const_cast<char*>("save-loops"), folder.data(), nullptr};
    if (::posix_spawn(&server_, driver.c_str(), &files, nullptr, argv, environ) != 0) server_ = 0;
    ::posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~SaveLoops() {
    if (round_ > 0) ::kill(round_, SIGKILL);
    if (to_) std::fclose(to_);  // the driver ends at the end of its input
    if (from_) std::fclose(from_);
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
  }
  bool started() const { return server_ > 0 && to_ && from_; }

  // A new saving process; its pid, or 0.
  pid_t Start() {
    if (std::fputs("go\n", to_) < 0 || std::fflush(to_) != 0) return 0;
    int pid = 0;
    if (std::fscanf(from_, "%d", &pid) != 1) return 0;
    round_ = pid;
    return pid;
  }
  // Kills the process Start() made; how it ended, as waitpid tells it, or -1.
  int Kill() {
    ::kill(round_, SIGKILL);
    round_ = 0;
    int status = -1;
    if (std::fscanf(from_, "%d", &status) != 1) return -1;
    return status;
  }

 private:
  pid_t server_ = 0;
  pid_t round_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(KilledSave, NeverLeavesATornConfig) {
  orvy::testing::TempDir tmp;
  fs::path config = tmp.path() / "config.json";
  std::mt19937 rng(12345);
  SaveLoops driver(tmp.path().string());
  ASSERT_TRUE(driver.started());
  for (int round = 0; round < 25; ++round) {
    ASSERT_GT(driver.Start(), 0) << "the driver started no saving process";

    // Wait for the first whole save of this round (the file of the round before is gone).
    for (int i = 0; i < 3000 && !fs::exists(config); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(config)) << "the driver never saved";
    // Let it run into the middle of some later save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    int status = driver.Kill();
    ASSERT_GE(status, 0) << "the driver did not tell how the process ended";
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
