/*
 * Runs real IceTransport pairs over the loopback interface and checks gathering, connecting,
 * sending, timeouts and closing. Handlers record what each transport reports in its Side, and the
 * tests poll those recorders, because callbacks arrive on a loop's thread while the test runs on
 * its own. The usual order is Make, SetRemotes, BeginTrickle, then Feed in both directions; some
 * tests bend that order on purpose. Timeouts are driven by a fake clock and packet loss by a tap,
 * so neither needs a long wait or a broken network.
 */
#include "rtc/ice_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "rtc/loopback.h"

namespace orvy::rtc {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One side of a pair: its transport and what it reported. The transport's handlers
// write into the recorders, so it is closed before they go.
struct Side {
  ~Side() {
    // The pointer is null when Make failed or was not called for this side.
    if (ice) ice->Close();
  }
  std::shared_ptr<IceTransport> ice;
  Recorder<std::string> candidates;  // "" marks the end of gathering
  Recorder<IceState> states;
  Recorder<std::string> received;
  FakeClock clock;
  // Shared with the transport through its options, so a test can drop or heal traffic while the
  // transport is running.
  std::shared_ptr<LossyLink> tap = std::make_shared<LossyLink>();

  // The candidates without the empty end marker, ready for Feed. Complete only once the marker has
  // been recorded; before that it is a snapshot.
  std::vector<std::string> Trickled() const {
    std::vector<std::string> out;
    for (const auto& c : candidates.Items()) {
      if (!c.empty()) out.push_back(c);
    }
    return out;
  }
};

struct PairOptions {
  std::string address = "127.0.0.1";
  // Gives the transport the side's own clock, which a test moves with Advance, and a short tick.
  bool fake_clocks = false;
};

class IceLoopbackTest : public ::testing::Test {
 protected:
  // Builds one transport into `side`. The handlers hold a reference to `side`, so it must stay at
  // its address while the transport is open; the fixture keeps its sides on the heap for that.
  // `extra` runs on each state change, after the state is recorded. Without a `loop`, the
  // fixture's own is used.
  void Make(Side& side, const PairOptions& o, std::function<void(IceState)> extra = nullptr,
            std::shared_ptr<GlibLoop> loop = nullptr) {
    IceTransport::Options options;
    options.local_addresses = {o.address};
    // Remote loopback candidates are refused unless this is set, and the pairs here have no
    // others.
    options.allow_loopback = true;
    options.tap = side.tap;
    if (o.fake_clocks) {
      options.now = side.clock.Fn();
      // Ticks follow real time even when the clock is fake: after an Advance, a new verdict shows
      // up within about 20 ms.
      options.tick = 20ms;
    }
    auto made = IceTransport::Create(
        loop ? loop : loop_, options,
        IceTransport::Handlers{
            .on_candidate = [&side](const std::string& c) { side.candidates.Add(c); },
            .on_state =
                [&side, extra](IceState s) {
                  side.states.Add(s);
                  if (extra) extra(s);
                },
            .on_datagram =
                [&side](std::span<const uint8_t> d) { side.received.Add(std::string(d.begin(), d.end())); },
        });
    // A fatal assertion leaves only this helper, not the test that called it, so side.ice stays
    // null after a failure.
    ASSERT_TRUE(made.ok()) << made.error().text();
    side.ice = *made;
  }

  // a controls (it takes b for ice-lite), b is controlled, as when we answer.
  void SetRemotes() {
    ASSERT_TRUE(a_->ice->SetRemote(b_->ice->local_parameters(), true).ok());
    ASSERT_TRUE(b_->ice->SetRemote(a_->ice->local_parameters(), false).ok());
  }

  // Hands over candidates one at a time, as signalling would. A refused one is reported but does
  // not stop the rest.
  static void Feed(Side& to, const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
      Status added = to.ice->AddRemoteCandidate(c);
      EXPECT_TRUE(added.ok()) << added.error().text();
    }
  }

  static void ExpectTalk(Side& from, Side& to, const std::string& text) {
    // Sent until one arrives: the first may go out while the pair is being chosen.
    ASSERT_TRUE(WaitUntil([&] {
      (void)from.ice->Send(Bytes(text));
      return to.received.Contains(text);
    }));
  }

  // A on the fixture's loop, b on `other`, connected and heard once.
  void ConnectWithBOn(const std::shared_ptr<GlibLoop>& other) {
    Make(*a_, {});
    Make(*b_, {}, nullptr, other);
    SetRemotes();
    a_->ice->BeginTrickle();
    b_->ice->BeginTrickle();
    Feed(*a_, b_->ice->local_candidates());
    Feed(*b_, a_->ice->local_candidates());
    ASSERT_TRUE(WaitUntil([&] {
      return a_->ice->state() == IceState::connected && b_->ice->state() == IceState::connected;
    }));
    ExpectTalk(*a_, *b_, "before");
  }

  // Closes both transports while the loop and both recorders still exist. The null checks cover
  // tests that made one side only or failed early.
  void TearDown() override {
    if (a_ && a_->ice) a_->ice->Close();
    if (b_ && b_->ice) b_->ice->Close();
  }

  // Declared before the sides, so it is destroyed after them.
  std::shared_ptr<GlibLoop> loop_ = GlibLoop::Start("ice-test");
  std::unique_ptr<Side> a_ = std::make_unique<Side>(), b_ = std::make_unique<Side>();
};

TEST_F(IceLoopbackTest, HostCandidatesWaitForTheAnswer) {
  Make(*a_, {});
  ASSERT_FALSE(a_->ice->local_candidates().empty());
  for (const auto& c : a_->ice->local_candidates()) {
    EXPECT_TRUE(c.starts_with("candidate:")) << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
    EXPECT_NE(c.find(" typ host"), std::string::npos) << c;
  }
  // The same minimum lengths, 4 and 22, that RemoteSideRules relies on for the remote credentials.
  EXPECT_GE(a_->ice->local_parameters().ufrag.size(), 4u);
  EXPECT_GE(a_->ice->local_parameters().pwd.size(), 22u);
  // Lets callbacks already queued on the loop run, so that the zero below means none was sent
  // rather than none has arrived yet.
  Drain(*loop_);
  EXPECT_EQ(a_->candidates.Size(), 0u) << "a candidate overtook the answer";
  a_->ice->BeginTrickle();
  ASSERT_TRUE(WaitUntil([&] { return a_->candidates.Contains(""); }));
  // What is trickled must equal the candidates already listed before BeginTrickle, in the same
  // order, with the end marker last.
  EXPECT_EQ(a_->Trickled(), a_->ice->local_candidates());
  EXPECT_EQ(a_->candidates.Last(), "");
}

// Connects one pair per row, changing only when candidates and credentials reach each side. Data
// must then pass both ways.
TEST_F(IceLoopbackTest, ConnectsWithCandidatesInEitherOrder) {
  enum class Order { together, controlled_first, controlling_first, before_credentials, peer_reflexive_only };
  struct Case {
    const char* name;
    Order order;
    std::string address;
  };
  std::vector<Case> cases = {
      {"together", Order::together, "127.0.0.1"},
      {"controlled side first", Order::controlled_first, "127.0.0.1"},
      {"controlling side first", Order::controlling_first, "127.0.0.1"},
      {"before the credentials", Order::before_credentials, "127.0.0.1"},
      {"controlled side learns by checks only", Order::peer_reflexive_only, "127.0.0.1"},
  };
  // Added only where the machine has an IPv6 loopback address, so the test still passes without
  // one.
  if (HaveIPv6Loopback()) cases.push_back({"IPv6", Order::together, "::1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sides for each row: an earlier row's recorded "connected" or "from a" would otherwise
    // satisfy this row's waits at once.
    a_ = std::make_unique<Side>();
    b_ = std::make_unique<Side>();
    Make(*a_, {.address = c.address});
    Make(*b_, {.address = c.address});
    if (c.order != Order::before_credentials) SetRemotes();
    a_->ice->BeginTrickle();
    b_->ice->BeginTrickle();
    // Trickled() is complete only after the end marker, so both sides must finish gathering before
    // their lists are passed on.
    ASSERT_TRUE(WaitUntil([&] { return a_->candidates.Contains("") && b_->candidates.Contains(""); }));
    switch (c.order) {
      case Order::together:
        Feed(*b_, a_->Trickled());
        Feed(*a_, b_->Trickled());
        break;
      case Order::controlled_first:
        Feed(*b_, a_->Trickled());
        // Long enough for the side that has candidates to act on them before the other side gets
        // any.
        std::this_thread::sleep_for(300ms);
        Feed(*a_, b_->Trickled());
        break;
      case Order::controlling_first:
        // b first hears of a through a's checks, as a peer-reflexive candidate.
        Feed(*a_, b_->Trickled());
        std::this_thread::sleep_for(300ms);
        Feed(*b_, a_->Trickled());
        break;
      case Order::before_credentials:
        // Candidates arrive before SetRemote here, so the transport has to accept them and still
        // use them once the credentials come.
        Feed(*b_, a_->Trickled());
        Feed(*a_, b_->Trickled());
        SetRemotes();
        break;
      case Order::peer_reflexive_only:
        // b is never given a's candidates; it can learn a's address only from the checks a sends.
        Feed(*a_, b_->Trickled());
        break;
    }
    ASSERT_TRUE(WaitUntil([&] {
      return a_->ice->state() == IceState::connected && b_->ice->state() == IceState::connected;
    }));
    ExpectTalk(*a_, *b_, "from a");
    ExpectTalk(*b_, *a_, "from b");
    // The state getter and the handler's record are separate paths, so the record gets its own
    // wait.
    EXPECT_TRUE(WaitUntil([&] { return a_->states.Contains(IceState::connected); }));
    EXPECT_FALSE(a_->states.Contains(IceState::failed));
    a_->ice->Close();
    b_->ice->Close();
  }
}

TEST_F(IceLoopbackTest, WatchdogDisconnectsAndFailsWhenEverythingIsDropped) {
  // Only a runs on the fake clock. b keeps real time, so it stays able to send while a's clock
  // jumps.
  Make(*a_, {.fake_clocks = true});
  Make(*b_, {});
  SetRemotes();
  a_->ice->BeginTrickle();
  b_->ice->BeginTrickle();
  Feed(*a_, b_->ice->local_candidates());
  Feed(*b_, a_->ice->local_candidates());
  ASSERT_TRUE(WaitUntil([&] { return a_->ice->state() == IceState::connected; }));
  ExpectTalk(*b_, *a_, "ping");

  a_->tap->DropEverything();
  (void)b_->ice->Send(Bytes("lost"));
  // The limit is 5 s of silence: 4.9 s must leave a connected, and 0.2 s more, 5.1 s in all, must
  // not.
  a_->clock.Advance(4900ms);
  std::this_thread::sleep_for(100ms);  // several ticks
  EXPECT_EQ(a_->ice->state(), IceState::connected);
  a_->clock.Advance(200ms);
  ASSERT_TRUE(WaitUntil([&] { return a_->states.Last() == IceState::disconnected; }));

  a_->tap->Heal();  // traffic again: connected again
  // Repeats the send until a hears it. That arrival also restarts the silence count at a's present
  // clock value.
  ExpectTalk(*b_, *a_, "back");
  ASSERT_TRUE(WaitUntil([&] { return a_->states.Last() == IceState::connected; }));

  a_->tap->DropEverything();
  a_->clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return a_->states.Last() == IceState::disconnected; }));
  // 5 s + 24 s is 29 s of silence, one short of the 30 s at which the path fails; the next second
  // completes it.
  a_->clock.Advance(24s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_->ice->state(), IceState::disconnected);
  a_->clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return a_->states.Last() == IceState::failed; }));
  // The whole history is compared, so a repeated, skipped or extra state would fail even if the
  // last one were right.
  EXPECT_EQ(a_->states.Items(), (std::vector<IceState>{IceState::checking, IceState::connected, IceState::disconnected,
                                                      IceState::connected, IceState::disconnected,
                                                      IceState::failed}));
  // Shows that the tap really dropped inbound traffic, so the silence came from it and not from b
  // falling quiet.
  EXPECT_GT(a_->tap->counts().dropped_in, 0u);
  EXPECT_FALSE(a_->received.Contains("lost"));
}

TEST_F(IceLoopbackTest, FailsWhenNotConnectedThirtySecondsAfterTheAnswer) {
  Make(*a_, {.fake_clocks = true});
  Make(*b_, {});
  SetRemotes();
  a_->ice->BeginTrickle();  // and no candidates ever reach either side
  // The deadline is 30 s: 29 s must not fail, and the added second must. The check in between only
  // rules out failed, leaving open which state a is in.
  a_->clock.Advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(a_->ice->state(), IceState::failed);
  a_->clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return a_->states.Last() == IceState::failed; }));
}

TEST_F(IceLoopbackTest, RemoteSideRules) {
  Make(*a_, {});
  // A valid pair at the lower limits: 4 characters of ufrag and 22 of password. The next three
  // calls each spoil one part, and as they are refused they must not count as the remote side
  // being set.
  IceParameters remote{"abcd", "0123456789012345678901"};
  EXPECT_FALSE(a_->ice->SetRemote({"ab", remote.pwd}, false).ok());
  EXPECT_FALSE(a_->ice->SetRemote({"ab cd", remote.pwd}, false).ok());
  EXPECT_FALSE(a_->ice->SetRemote({"abcd", "short"}, false).ok());
  ASSERT_TRUE(a_->ice->SetRemote(remote, false).ok());
  EXPECT_TRUE(a_->ice->SetRemote(remote, false).ok());  // a re-offer
  // The same password with a new ufrag is an ICE restart. It is refused, while the identical pair
  // above is accepted again.
  Status restart = a_->ice->SetRemote({"efgh", remote.pwd}, false);
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().text(), "ice: an ICE restart is not supported");
  EXPECT_TRUE(a_->ice->AddRemoteCandidate("candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host").ok());
  EXPECT_FALSE(a_->ice->AddRemoteCandidate("candidate:1 1 UDP 2130706431 224.0.0.1 4000 typ host").ok());
  EXPECT_TRUE(a_->ice->AddRemoteCandidate("").ok());  // end of candidates
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    std::string c = "candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2." + std::to_string(i + 2) + " 4000 typ host";
    if (!a_->ice->AddRemoteCandidate(c).ok()) ++refused;
  }
  EXPECT_GT(refused, 0) << "no bound on remote candidates";

  // allow_loopback keeps its default here, so the kind of address the other tests connect with
  // must be refused.
  IceTransport::Options strict;
  strict.local_addresses = {"127.0.0.1"};
  auto plain = IceTransport::Create(loop_, strict, {});
  ASSERT_TRUE(plain.ok());
  Status loopback = (*plain)->AddRemoteCandidate("candidate:1 1 UDP 2130706431 127.0.0.1 4000 typ host");
  ASSERT_FALSE(loopback.ok());
  EXPECT_NE(loopback.error().text().find("loopback address"), std::string::npos);
}

// Replaces the socket calls with fakes that record the descriptors, then asks the operating system
// what those descriptors really are.
TEST_F(IceLoopbackTest, EveryAgentSocketGetsBiggerBuffers) {
  std::vector<int> fds;
  std::mutex mu;
  // Declared before the transport, so it outlives the transport that holds a pointer to it. Its
  // calls use the locals above by reference.
  SocketBufferGrower grower([](std::string_view) {},
                            SocketBufferGrower::SocketOps{
                                .set =
                                    [&](int fd, int, int) {
                                      std::lock_guard lock(mu);
                                      fds.push_back(fd);
                                      return 0;
                                    },
                                .get =
                                    [](int, int, int* v) {
                                      *v = 2 * kSocketBufferBytes;
                                      return 0;
                                    },
                            });
  IceTransport::Options options;
  options.local_addresses = {"127.0.0.1"};
  options.buffers = &grower;
  auto ice = IceTransport::Create(loop_, options, {});
  ASSERT_TRUE(ice.ok());
  ASSERT_EQ(fds.size(), 2u);  // receive, then send, on the one host socket
  EXPECT_EQ(fds[0], fds[1]);
  // The fake set call left the socket untouched, so its address and type can still be read: a UDP
  // socket bound to 127.0.0.1.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fds[0], reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  int type = 0;
  // getsockname used this variable for its own result, so it must be set again for the int.
  len = sizeof type;
  getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_EQ(type, SOCK_DGRAM);
}

// A datagram leaves on the sender's own thread: the microphone's packets neither wait for
// the network loop nor wake it. The sender's loop is held busy while it sends.
TEST_F(IceLoopbackTest, SendGoesOutWhileTheLoopIsBusy) {
  auto other = GlibLoop::Start("ice-test-b");
  ConnectWithBOn(other);
  // A fatal failure inside the helper does not end this test by itself, and going on would use a
  // pair that never connected.
  if (HasFatalFailure()) return;

  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, released = false;
  };
  // Shared with the posted task, which may still be using it when this function returns.
  auto hold = std::make_shared<Hold>();
  loop_->Post([hold] {
    std::unique_lock lock(hold->mu);
    hold->holding = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->released; });
  });
  {
    std::unique_lock lock(hold->mu);
    // Waits until the task is really running. Without this, the send could happen while the loop
    // is still free and the test would prove nothing.
    hold->cv.wait(lock, [&] { return hold->holding; });
  }
  Status sent = a_->ice->Send(Bytes("while busy"));
  // Kept in a variable instead of asserted: leaving the test here would keep the loop blocked in
  // the task for good. The checks come after the release.
  const bool arrived = WaitUntil([&] { return b_->received.Contains("while busy"); });
  {
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_TRUE(arrived) << "the datagram waited for the sender's loop";
  // b's loop is held by a local of this test, and TearDown runs only after locals are gone, so b
  // is closed here.
  b_->ice->Close();
}

// What woke a loop's poll: a datagram socket of the agent, or only something else (the
// context's own wake-up descriptor). Counted by a poll function put in front of GLib's.
struct PollCounts {
  std::atomic<int> for_datagrams{0}, for_nothing_else{0};
};
// A GLib poll function takes no user data, so the counters have to be reached through a global.
PollCounts* g_poll_counts = nullptr;

// A descriptor that is not a socket makes getsockopt fail and counts as false, which is how the
// wake-up descriptor is told apart.
bool IsDatagramSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// Does the real poll first, then sorts the wake-up by what was readable. Timeouts and errors
// return 0 or less and are not counted. One readable datagram socket is enough to count the turn
// as useful, even if the wake-up descriptor fired too.
gint CountingPoll(GPollFD* fds, guint n, gint timeout) {
  const gint ready = g_poll(fds, n, timeout);
  if (ready > 0 && g_poll_counts != nullptr) {
    bool datagram = false;
    for (guint i = 0; i < n; ++i) {
      if ((fds[i].revents & G_IO_IN) != 0 && IsDatagramSocket(fds[i].fd)) datagram = true;
    }
    (datagram ? g_poll_counts->for_datagrams : g_poll_counts->for_nothing_else)++;
  }
  return ready;
}

// Each datagram that arrives costs the receiving loop one turn: GLib wakes a loop whenever
// a source's descriptors leave or join its poll set, as they did around every dispatch of
// the agent's socket, and the loop then turned once more for nothing.
TEST_F(IceLoopbackTest, ADatagramCostsTheReceivingLoopOneTurn) {
  auto other = GlibLoop::Start("ice-test-b");
  ConnectWithBOn(other);
  if (HasFatalFailure()) return;

  static PollCounts counts;  // outlives a failed wait that leaves the poll function in place
  counts.for_datagrams = 0;
  counts.for_nothing_else = 0;
  // The pointer is set before the function is installed, and on the way out the function is
  // replaced before the pointer is cleared.
  ASSERT_TRUE(other->RunSync([&] {
    g_poll_counts = &counts;
    g_main_context_set_poll_func(other->context(), CountingPoll);
  }));
  constexpr int kDatagrams = 20;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string text = "one " + std::to_string(i);
    ASSERT_TRUE(a_->ice->Send(Bytes(text)).ok());
    // One datagram at a time, each awaited before the next is sent. Sent together, several could
    // share one wake-up and the lower bound of 20 would not hold.
    ASSERT_TRUE(WaitUntil([&] { return b_->received.Contains(text); })) << text;
  }
  ASSERT_TRUE(other->RunSync([&] {
    g_main_context_set_poll_func(other->context(), g_poll);
    g_poll_counts = nullptr;
  }));
  // At least 20 useful turns for 20 datagrams, and fewer than 10 others; one extra turn per
  // datagram would give about 20.
  EXPECT_GE(counts.for_datagrams.load(), kDatagrams);
  // A timer of the agent's or a check may wake it now and then, never once per datagram.
  EXPECT_LT(counts.for_nothing_else.load(), kDatagrams / 2);
  b_->ice->Close();
}

TEST_F(IceLoopbackTest, CloseIsIdempotentAndSafeFromAHandler) {
  // Shared: should the wait below fail, the handler may still run after this test returns.
  auto closed_inside = std::make_shared<std::atomic<bool>>(false);
  // Closes the transport from inside its own state handler, that is, in the middle of its
  // callback. The flag is set only after Close returns, so a deadlock there shows up as a failed
  // wait.
  Make(*a_, {}, [this, closed_inside](IceState s) {
    if (s == IceState::connected) {
      a_->ice->Close();
      *closed_inside = true;
    }
  });
  Make(*b_, {});
  SetRemotes();
  a_->ice->BeginTrickle();
  // b never begins to trickle; its candidates come from local_candidates(), which does not need
  // that.
  Feed(*a_, b_->ice->local_candidates());
  Feed(*b_, a_->ice->local_candidates());
  ASSERT_TRUE(WaitUntil([&] { return closed_inside->load(); }));
  EXPECT_EQ(a_->ice->state(), IceState::closed);
  a_->ice->Close();
  Status after = a_->ice->Send(Bytes("x"));
  EXPECT_FALSE(after.ok());
  EXPECT_FALSE(a_->ice->AddRemoteCandidate(b_->ice->local_candidates()[0]).ok());
  // The loop is drained after the count is taken: any state still queued behind the close would
  // raise it.
  size_t seen = a_->states.Size();
  Drain(*loop_);
  EXPECT_EQ(a_->states.Size(), seen);
}

}  // namespace
}  // namespace orvy::rtc
