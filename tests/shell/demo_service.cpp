// orvy-demo-service: the fake chat service with a demo account, for scripts/run. It signs in
// "demo" (password "demo-password") and "duo" (password "duo-password", then the code 123456),
// holds the community "Demo crew" with two channels and a little history, answers a gateway
// that identifies with a live token with READY, lets two made-up members talk now and then
// and answer a message sent to them, keeps a voice room "3001" where bram ("1002") speaks a
// sealed tone (the client needs ORVY_VOICE_LOOPBACK=1 to reach its media server on
// 127.0.0.1), and prints one line per request so that a script can follow what the client
// does.
//   orvy-demo-service            prints "fake chat service on http://127.0.0.1:PORT" first
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "demo_voice.h"
#include "fake_service/community_routes.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

using namespace orvy::fake;
using namespace std::chrono_literals;

namespace {

const std::string kGeneral = "3001";
const std::string kMessagesOf = "/api/v1/channels/";

void Seed(CommunityRoutes& c) {
  c.AddGuild("2001", "Demo crew");
  c.AddChannel("2001", kGeneral, "general", "say hello: everyone here is made up");
  c.AddChannel("2001", "3002", "random", "anything else");
  c.Say(kGeneral, "orla", "welcome to Demo crew! this community lives in the fake chat service", 26min);
  c.Say(kGeneral, "bram", "everything here is made up: the people, the messages, the server", 25min);
  c.Say(kGeneral, "orla", "type a message below and press Enter: it goes to the service and comes back over the gateway",
        21min);
  c.Say(kGeneral, "bram", "we say something every few seconds, so you can watch messages arrive", 2min);
  c.Say("3002", "bram", "the service keeps its messages in memory: they are gone when the demo ends", 64min);
  c.Say("3002", "orla", "good: nobody will read my typos tomorrow", 63min);
}

struct Line {
  const char* who;
  const char* text;
};
constexpr Line kChatter[] = {
    {"orla", "the build went green on the first try today"},
    {"bram", "the channel list on the left comes from the gateway's READY"},
    {"orla", "and each channel's messages from GET /api/v1/channels/{id}/messages"},
    {"bram", "what you send is a POST there; the service tells every client over the gateway"},
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  FakeService service;
  SignInRoutes routes(service);
  routes.Configure([&](SignInRoutes::Config& c) { c.passkey_rp_id = "127.0.0.1"; });
  routes.AddAccount("demo", "demo-password");
  routes.AddAccount("duo", "duo-password", /*second_step=*/true);
  CommunityRoutes community(service, routes);
  community.SetDesktopRelease("0.9.6");
  Seed(community);
  orvy::demo::VoiceRoom voice(community);

  std::printf("fake chat service on %s\n", service.url().c_str());
  std::printf("  accounts: demo / demo-password; duo / duo-password, then the code %s\n",
              SignInRoutes::kSecondStepCode);
  std::fflush(stdout);

  // The request log and a little life in the community, until a signal comes.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    size_t seen = 0, identified = 0, said = 0;
    bool heard = false;
    int tick = 0;
    std::deque<std::pair<int, std::string>> replies;  // (tick, channel) to answer at
    while (!done) {
      std::this_thread::sleep_for(100ms);
      ++tick;
      std::vector<Request> requests = service.Requests();
      for (; seen < requests.size(); ++seen) {
        const Request& r = requests[seen];
        std::printf("%s %s\n", r.method.c_str(), r.path().c_str());
        // Someone wrote in a channel: orla answers, after a moment of typing.
        if (r.method == "POST" && r.path().rfind(kMessagesOf, 0) == 0) {
          std::string channel = r.path().substr(kMessagesOf.size());
          replies.emplace_back(tick + 10, channel.substr(0, channel.find('/')));
        }
      }
      for (; identified < community.Identified(); ++identified) std::printf("gateway: identified\n");
      if (!heard && voice.spoken() > 0) {
        heard = true;
        std::printf("voice: bram speaks in %s\n", orvy::demo::VoiceRoom::kRoom);
      }
      std::fflush(stdout);
      while (!replies.empty() && replies.front().first <= tick) {
        community.Say(replies.front().second, "orla", "got it: your message came back over the gateway, as ours do");
        replies.pop_front();
      }
      for (const auto& [at, channel] : replies) {
        if (at == tick + 6) community.Typing(channel, "orla");
      }
      // Every 10 s one of them says something, typing for a second first.
      if (community.Identified() == 0) continue;
      const Line& next = kChatter[said % std::size(kChatter)];
      if (tick % 100 == 90) community.Typing(kGeneral, next.who);
      if (tick % 100 == 0) {
        community.Say(kGeneral, next.who, next.text);
        ++said;
      }
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  done = true;
  ticker.join();
  return 0;
}
