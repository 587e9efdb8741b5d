// Page events through the real desktop (the page tests/platform/page/events.html): what a
// flood leaves in memory, one batch in flight, the bound holding a producer and a quit that
// lets it go.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "gui_helpers.h"
#include "test_service.h"
#include "wait.h"

namespace orvy::platform {
namespace {

using nlohmann::ordered_json;
using testing::SelfCheckOptions;
using testing::TestService;

// This process's resident memory of each kind, once the heap has given back what it can.
struct Resident {
  size_t anon = 0, file = 0;
};
Resident ResidentBytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  Resident r;
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "RssAnon:" && status >> kb) r.anon = kb << 10;
    if (key == "RssFile:" && status >> kb) r.file = kb << 10;
  }
  return r;
}

double Mb(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The page's reports, in order.
class Reports {
 public:
  void Put(ordered_json r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  // The next report that holds `key`; null when none comes.
  ordered_json Next(const std::string& key) {
    std::unique_lock lock(mu_);
    ordered_json found;
    cv_.wait_for(lock, kPatience, [&] {
      while (!reports_.empty()) {
        ordered_json r = std::move(reports_.front());
        reports_.pop_front();
        if (r.contains(key)) {
          found = std::move(r);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ordered_json> reports_;
};

// The route "/hold": the page's synchronous request waits there until the test releases it.
class Hold {
 public:
  Middleware Route(Middleware rest) {
    return [this, rest](HttpHandler next) -> HttpHandler {
      HttpHandler after = rest(std::move(next));
      return [this, after](std::shared_ptr<const HttpRequest> req, std::shared_ptr<Responder> r) {
        if (req->path != "/hold") return after(std::move(req), std::move(r));
        std::lock_guard lock(mu_);
        held_ = std::move(r);
        cv_.notify_all();
      };
    };
  }
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return held_ != nullptr; });
  }
  void Release() {
    std::shared_ptr<Responder> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(held_);
    }
    if (r) r->Finish(HttpResponse{});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Responder> held_;
};

// Runs the events page; once it is ready, `drive` runs on a thread of its own and the
// desktop quits when it returns.
void RunEventsPage(AppOptions o, TestService& service, const std::function<void(Desktop*, Reports&)>& drive,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  Reports reports;
  ServiceCall inner = o.service;  // the test's own operations, then the self-check's
  o.service = [&, inner](const std::string& op, const ordered_json& args) {
    if (op == "Report") {
      reports.Put(args.at(0));
      return Result<std::string>(std::string());
    }
    return inner(op, args);
  };
  auto made = CreateDesktop(nullptr, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  Desktop* d = made->get();
  service.desktop = d;
  WindowOptions wo;
  wo.title = Unique("Orvy events");
  wo.url = "/events.html";
  wo.width = 400;
  wo.height = 300;
  d->CreateWindow(wo);
  std::thread driver([&] {
    if (!reports.Next("ready").is_null()) drive(d, reports);
    d->Quit();
  });
  Watchdog watchdog(d, limit);
  EXPECT_TRUE(d->Run().ok());
  driver.join();
  EXPECT_FALSE(watchdog.fired());
}

// The page with the route "/hold" and a queue that four events of about 1 KB fill.
struct HeldPage {
  HeldPage() {
    options.middleware = hold.Route(options.middleware);
    options.events = events;
  }
  TestService service;
  Hold hold;
  AppOptions options = SelfCheckOptions(&service);
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(4 * (sizeof(PageEvent) + 1100));
};

std::string Event(int i, bool last, size_t pad = 0) {
  return "{\"i\":" + std::to_string(i) + ",\"last\":" + (last ? "true" : "false") + ",\"pad\":\"" +
         std::string(pad, 'x') + "\"}";
}

// A flood of several hundred MB, once the page has handled it, leaves the memory where it
// was. The allocators keep some of what was freed for a while: the after-reading is taken
// again until it settles (what leaks never does).
TEST(GuiEvents, AFloodLeavesTheClientsMemoryWhereItWas) {
  constexpr int kRoundMib = 16, kRounds = 16;
  constexpr size_t kSlack = size_t{6} << 20;
  // Freed memory stays with malloc otherwise: past its first large frees glibc serves large
  // blocks from its arenas and keeps up to twice the largest at an arena's top, which
  // malloc_trim gives back only for the main arena.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  TestService service;
  Resident before, after;
  RunEventsPage(
      SelfCheckOptions(&service), service,
      [&](Desktop* d, Reports& reports) {
        int sent = 0;
        auto round = [&] {
          for (int i = 0; i < kRoundMib; ++i) d->Emit("test:flood", Event(i, i == kRoundMib - 1, size_t{1} << 20));
          sent += kRoundMib;
          EXPECT_EQ(reports.Next("flood")["flood"], sent);
          // The page answers it once done with everything sent before it.
          d->Emit("test:sync", "{}");
          EXPECT_FALSE(reports.Next("sync").is_null());
        };
        // What stays for the whole run (the page's caches, the toolkit's pools, the batches
        // the script engine has answered with and not yet collected) settles here.
        round();
        round();
        before = ResidentBytes();
        for (int i = 0; i < kRounds; ++i) round();
        // A loaded machine runs the collector late: up to a minute for it. What the toolkit may
        // still hold of the last answer (up to a whole round, coalesced) goes once the page
        // has asked again: small exchanges keep it asking, and a leak stays whatever it does.
        for (int i = 0; i < 60; ++i) {
          after = ResidentBytes();
          if (after.anon < before.anon + kSlack) break;
          d->Emit("test:sync", "{}");
          EXPECT_FALSE(reports.Next("sync").is_null());
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      },
      std::chrono::seconds(840));
  std::printf("resident memory: %.1f MB (+%.1f MB of files) before %d MiB of events, %.1f MB (+%.1f MB) after\n",
              Mb(before.anon), Mb(before.file), kRoundMib * kRounds, Mb(after.anon), Mb(after.file));
  EXPECT_LT(after.anon, before.anon + kSlack);
}

// The page sits inside its first batch while a producer pushes: nothing more reaches it
// until it is done, what came meanwhile arrives as one batch, the producer waits once the
// queue is full, and the main loop's own events do not.
TEST(GuiEvents, OneBatchIsWithThePageAndAFullQueueHoldsTheProducer) {
  constexpr int kEvents = 40;
  HeldPage page;
  auto& events = page.events;
  int pushed_while_held = -1;
  ordered_json seen;
  RunEventsPage(page.options, page.service, [&](Desktop* d, Reports& reports) {
    d->Emit("test:hold", "{}");
    ASSERT_TRUE(page.hold.AwaitHeld());
    std::atomic<int> pushed{0};
    std::thread producer([&] {
      for (int i = 0; i < kEvents; ++i) {
        d->Emit("test:e", Event(i, i == kEvents - 1, 1000));
        ++pushed;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return events->waiting() == 1; })) << "the producer was never held";
    pushed_while_held = pushed.load();
    EXPECT_TRUE(d->RunOnMain([&] { d->Emit("test:main", "{}"); }));
    page.hold.Release();
    producer.join();
    seen = reports.Next("seen")["seen"];
  });
  ASSERT_GT(pushed_while_held, 0);
  ASSERT_LT(pushed_while_held, kEvents);
  ASSERT_EQ(seen.size(), size_t{kEvents + 2}) << seen.dump();
  EXPECT_EQ(seen[0].dump(), R"(["hold",1])");
  // Batch 2 is what the queue held when the page was done with batch 1.
  for (int i = 0; i < pushed_while_held; ++i) EXPECT_EQ(seen[1 + i].dump(), ordered_json({i, 2}).dump());
  EXPECT_EQ(seen[1 + pushed_while_held].dump(), R"(["main",2])");
  int batch = 2;
  for (int i = pushed_while_held; i < kEvents; ++i) {
    const ordered_json& e = seen[2 + i];
    EXPECT_EQ(e[0], i);
    EXPECT_GT(e[1], 2) << "came with the batch gathered while the page was busy";
    EXPECT_GE(e[1], batch);
    batch = e[1].get<int>();
  }
}

// Quitting while the page is busy and the producer held: Run returns, the producer goes on
// and what it pushes afterwards is dropped.
TEST(GuiEvents, AQuitLetsAHeldProducerGo) {
  constexpr int kEvents = 200;
  HeldPage page;
  auto& events = page.events;
  // Pushes to the queue itself, as the shell does, so that it may outlive the desktop.
  std::atomic<int> pushed{0};
  std::thread producer;
  RunEventsPage(page.options, page.service, [&](Desktop* d, Reports&) {
    d->Emit("test:hold", "{}");
    ASSERT_TRUE(page.hold.AwaitHeld());
    producer = std::thread([&] {
      for (int i = 0; i < kEvents; ++i) {
        events->Push("test:e", Event(i, false, 1000));
        ++pushed;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return events->waiting() == 1; }));
  });
  EXPECT_TRUE(WaitUntil([&] { return pushed == kEvents; })) << "the producer is still held";
  if (producer.joinable()) (pushed == kEvents ? producer.join() : producer.detach());
  page.hold.Release();
}

// The page's process ends while it holds a batch: the call still ends, and the events go on
// to the page loaded again.
TEST(GuiEvents, APageProcessEndingMidBatchDoesNotStopTheEvents) {
  HeldPage page;
  ordered_json seen;
  RunEventsPage(page.options, page.service, [&](Desktop* d, Reports& reports) {
    d->Emit("test:hold", "{}");
    ASSERT_TRUE(page.hold.AwaitHeld());
    std::string pids = Shell("pgrep -P " + std::to_string(getpid()) + " WebKitWebProces");
    ASSERT_FALSE(pids.empty());
    for (char& c : pids) c = c == '\n' ? ' ' : c;
    Shell("kill -9 " + pids);
    ASSERT_FALSE(reports.Next("ready").is_null()) << "the page was not loaded again";
    d->Emit("test:e", Event(0, true));
    seen = reports.Next("seen")["seen"];
  });
  page.hold.Release();
  EXPECT_EQ(seen.dump(), "[[0,1]]");
}

// An event is data, not the user's doing: handling it gives the page no user activation
// (with which it could navigate away or open windows as if clicked).
TEST(GuiEvents, AnEventIsNotAUserGesture) {
  TestService service;
  ordered_json activation;
  RunEventsPage(SelfCheckOptions(&service), service, [&](Desktop* d, Reports& reports) {
    d->Emit("test:activation", "{}");
    activation = reports.Next("activation")["activation"];
  });
  EXPECT_EQ(activation.dump(), R"({"isActive":false,"hasBeenActive":false})");
}

// Calls that workers hold until the test lets them go ("Stall"), counted as they arrive.
class Stalls {
 public:
  Result<std::string> Stall() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // A bound only so that a broken desktop fails rather than hangs.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    return std::string("\"late\"");
  }
  bool AwaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

// The script contexts that WebKit makes the pages' messages in, watched from outside the
// desktop: an emission hook on the content managers' message signal sees each message's
// value, a mark on its context's global object tells a context not seen before, and a weak
// value on that global object is cleared once WebKit, which keeps one context for all
// messages and lets it go after they have idled, has let it go. The per-message JSCContext
// objects tell nothing: each message gets its own, gone with the message.
class MessageContexts {
 public:
  MessageContexts() {
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
    signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    if (signal_ != 0) hook_ = g_signal_add_emission_hook(signal_, 0, &MessageContexts::Seen, this, nullptr);
  }
  // On the thread that ran the desktops, once they are gone.
  ~MessageContexts() {
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
    for (JSCWeakValue* w : weak_) {
      g_signal_handlers_disconnect_by_data(w, this);
      g_object_unref(w);
    }
  }
  bool hooked() const { return hook_ != 0; }
  // Until every context a message came in so far is gone, or the bound passes. False when
  // none came, or one stayed.
  bool AwaitAllGone(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return made_ > 0 && cv_.wait_for(lock, bound, [&] { return gone_ == made_; });
  }
  int made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  static constexpr const char* kMark = "orvyTestSeen";

  // On the main thread, for each message, while its context is WebKit's current one.
  static gboolean Seen(GSignalInvocationHint*, guint n, const GValue* values, gpointer self) {
    auto* me = static_cast<MessageContexts*>(self);
    if (n < 2 || !G_VALUE_HOLDS(&values[1], JSC_TYPE_VALUE)) return TRUE;
    auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
    if (value == nullptr) return TRUE;
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* mark = jsc_context_get_value(context, kMark);
    const bool seen = !jsc_value_is_undefined(mark);
    g_object_unref(mark);
    if (seen) return TRUE;
    JSCValue* yes = jsc_value_new_boolean(context, TRUE);
    jsc_context_set_value(context, kMark, yes);
    g_object_unref(yes);
    JSCValue* global = jsc_context_get_global_object(context);
    JSCWeakValue* weak = jsc_weak_value_new(global);
    g_object_unref(global);
    g_signal_connect(weak, "cleared", G_CALLBACK(&MessageContexts::Gone), me);
    me->weak_.push_back(weak);
    std::lock_guard lock(me->mu_);
    ++me->made_;
    return TRUE;
  }
  static void Gone(JSCWeakValue*, gpointer self) {
    auto* me = static_cast<MessageContexts*>(self);
    std::lock_guard lock(me->mu_);
    ++me->gone_;
    me->cv_.notify_all();
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::vector<JSCWeakValue*> weak_;  // the main thread's
  std::mutex mu_;
  std::condition_variable cv_;
  int made_ = 0, gone_ = 0;
};

// Runs of a busy page that quits, one after another in one process, as a session of gateway
// traffic ends: calls still running and a flood of events (the page calling back as it
// handles them) when the quit comes. The first run's page first idles until WebKit has let
// go of the script context its messages so far arrived in, so that what follows arrives in
// a new one; the second reloads while its calls run, so their answers come for a page that
// has gone. The script engine of this process must come through it all (its allocator
// aborted the process when answers were script values made in a context WebKit had let go
// of), and the reloaded page still gets its events.
TEST(GuiEvents, CallsAndEventsInFlightAtAQuitEndCleanly) {
  constexpr int kRuns = 6, kStalled = 6, kStorm = 4000;
  // WebKit lets its context go after ten seconds without a message; the bound leaves a loaded
  // machine's main loop its time.
  constexpr auto kReleaseBound = std::chrono::seconds(40);
  MessageContexts contexts;
  ASSERT_TRUE(contexts.hooked()) << "the pages' messages cannot be watched";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TestService service;
    Stalls stalls;
    AppOptions o = SelfCheckOptions(&service);
    std::thread late;
    ordered_json seen;
    auto inner = o.service;
    o.service = [&stalls, inner](const std::string& op, const ordered_json& args) {
      return op == "Stall" ? stalls.Stall() : inner(op, args);
    };
    RunEventsPage(o, service, [&](Desktop* d, Reports& reports) {
      if (run == 0) {
        ASSERT_TRUE(contexts.AwaitAllGone(kReleaseBound))
            << "WebKit kept the script context of the page's first messages: the run never reaches a new one";
      }
      d->Emit("test:stall", "{\"n\":" + std::to_string(kStalled) + ",\"reload\":" + (run == 1 ? "true" : "false") + "}");
      ASSERT_TRUE(stalls.AwaitArrived(kStalled));
      if (run == 1) {
        ASSERT_FALSE(reports.Next("ready").is_null()) << "the page did not load again";
        stalls.Release();
        d->Emit("test:e", Event(0, true));
        seen = reports.Next("seen")["seen"];
        EXPECT_EQ(seen.dump(), "[[0,1]]") << "the page loaded again gets the events";
      }
      for (int i = 0; i < kStorm; ++i) d->Emit("test:storm", "{\"i\":" + std::to_string(i) + "}");
      // The held calls end once the quit is under way, a few before the window goes and a
      // few after.
      late = std::thread([&stalls] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stalls.Release();
      });
    });
    if (late.joinable()) late.join();
    stalls.Release();
    if (run == 0) {
      EXPECT_GE(contexts.made(), 2) << "the messages after the idle came in no new context";
    }
  }
  std::cout << contexts.made() << " script contexts made for the pages' messages\n";
}

}  // namespace
}  // namespace orvy::platform
