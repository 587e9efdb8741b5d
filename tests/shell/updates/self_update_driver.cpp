// A stand-in for bin/orvy in the self-update test: the real updater and single-instance code
// around no desktop. Unlike the program it trusts the test's release key, and it takes its
// version from its bundle, so that the same binary is 0.9.6 before the update and 0.9.7 after.
//   self_update_driver              run: claim the instance, the start-up check as the page's
//                                   first call, then wait until a restart or SIGTERM ends it
//   self_update_driver --arch       this build's architecture as the feed names it
//   self_update_driver --version    "orvy <its bundle's version>", as the program answers
//   self_update_driver --verify DIR V  the installed bundle DIR is version V, signed by the key
// The environment: ORVY_TEST_KEY (base64), ORVY_TEST_FEED (URL), ORVY_TEST_CA (PEM file),
// ORVY_TEST_LOG (lines are appended), ORVY_TEST_APP_ID; ORVY_TEST_RUN=check-then-quit runs
// one periodic check instead of the start-up check and quits without restarting;
// ORVY_TEST_DIES_AFTER_CLAIM=V makes the driver of version V end right after it claimed the
// instance, as a build whose page never loads.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/platform_info.h"
#include "common/text.h"
#include "platform/desktop.h"
#include "releases/signature.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updates.h"
#include "signer/signer.h"

namespace {

using namespace orvy;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One line to the test's log, whole, whichever process writes it.
void Note(const std::string& line) {
  std::string text = Sprintf("%d %s\n", static_cast<int>(::getpid()), line.c_str());
  int fd = ::open(Env("ORVY_TEST_LOG").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  Note("failed: " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--arch") == 0) {
    std::printf("%s\n", std::string(platform_info::Arch()).c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    auto bundle = shell::BundlePath();
    if (!bundle) return Fail(bundle.error().text());
    auto info = nlohmann::json::parse(ReadFile(*bundle + "/bundle.json"), nullptr, false);
    if (!info.is_object() || !info["version"].is_string()) return Fail("bundle.json has no version");
    std::printf("orvy %s\n", info["version"].get<std::string>().c_str());
    return 0;
  }
  auto key = releases::ParsePublicKey(Env("ORVY_TEST_KEY"));
  if (!key) return Fail("ORVY_TEST_KEY: " + key.error().text());
  if (argc == 4 && std::strcmp(argv[1], "--verify") == 0) {
    Status st = signer::VerifyApp(argv[2], "se.quillmoor.orvy", argv[3], *key);
    if (!st) return Fail(st.error().text());
    std::printf("verified\n");
    return 0;
  }

  auto bundle = shell::BundlePath();
  if (!bundle) return Fail(bundle.error().text());
  auto info = nlohmann::json::parse(ReadFile(*bundle + "/bundle.json"), nullptr, false);
  if (!info.is_object() || !info["version"].is_string()) return Fail("bundle.json has no version");
  const std::string version = info["version"];

  platform::InstanceClaim claim = platform::ClaimInstance(Env("ORVY_TEST_APP_ID"), argc, argv);
  if (claim.forwarded) {
    Note("forwarded " + version);
    return claim.exit_code;
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  Note("running " + version + args);
  if (Env("ORVY_TEST_DIES_AFTER_CLAIM") == version) {
    // Its page takes a moment to fail: long enough for the claim to be seen.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Note("dies " + version);
    ::_exit(70);
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  int status = 0;
  {
    shell::UpdaterSetup setup;
    setup.version = version;
    setup.key = *key;
    setup.feed_url = Env("ORVY_TEST_FEED");
    setup.ca_pem = ReadFile(Env("ORVY_TEST_CA"));
    shell::Updates updates(shell::Updates::Hooks{
        .emit = [](const std::string& name, const nlohmann::ordered_json& value) {
          Note("event " + name + " " + value.dump());
        },
        .prefs = {},
        .channel = {},
        .window = {},
        .notify = {},
        .go = {},
        .launch = {},
        .release_claim = [&claim] {
          if (claim.instance) claim.instance->Release();
        },
        .reclaim = [&claim] {
          if (claim.instance) claim.instance->Reclaim();
        },
        // The stand-in for the desktop's quit: the loop on the main thread ends.
        .quit = [loop] {
          g_idle_add(
              [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
              },
              loop);
          return true;
        },
        .exit = {},
    }, setup);
    if (Env("ORVY_TEST_RUN") == "check-then-quit") {
      updates.RunUpdateCheck();
      Note("checked " + updates.StagedVersion());
      updates.Stop();
      Note("quit " + version);
      g_main_loop_unref(loop);
      return 0;
    }
    Note("startup " + updates.StartupUpdateCheck().dump());
    // The start-up check stands for the page's first call: answered, a build on trial has
    // proved itself.
    updates.ProvedItself();
    Note("proved " + version);
    // The loop also answers the instance's calls: a later launch hands its arguments here.
    g_main_loop_run(loop);
    updates.Stop();
    // The program's shutdown order takes its time (the gateway's close alone may take 2 s),
    // and the new build starts meanwhile: this process stays as long.
    Note("quitting " + version);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Note("quit " + version);
  }
  g_main_loop_unref(loop);
  return status;
}
