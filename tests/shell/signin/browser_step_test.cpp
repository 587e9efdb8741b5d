// The browser step's pieces: the proof key and state tokens (RFC 7636's own example as the
// oracle), the result page as tidy and html5lib read it, and the loopback listener as curl
// sees it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "browser_client.h"
#include "core/temp_dir.h"
#include "shell/signin/browser_step.h"

namespace orvy::shell {
namespace {

using testing::Curl;
using testing::CurlAnswer;

// The URL form of base64, without the "=" of padding. An empty string passes too, so the callers
// check the length as well.
bool URLAlphabet(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(BrowserStepTokens, ProofKeyAndState) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  Result<ProofKey> a = NewProofKey(), b = NewProofKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // 43 characters hold 32 bytes: 256 bits at six a character, rounded up.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_TRUE(URLAlphabet(a->verifier)) << a->verifier;
  EXPECT_EQ(a->challenge, ChallengeOf(a->verifier));
  // Two keys made one after the other must differ, or a verifier could be foretold from an earlier
  // one.
  EXPECT_NE(a->verifier, b->verifier);
  Result<std::string> state = RandomURLText(16);
  ASSERT_TRUE(state.ok());
  // 16 bytes become 22 characters here; padded base64 would give 24.
  EXPECT_EQ(state->size(), 22u);
  EXPECT_TRUE(URLAlphabet(*state)) << *state;
}

TEST(BrowserStepPage, EscapesTheFiveCharacters) {
  // The ampersands that the escapes bring in are not escaped again: "<" becomes "&lt;" and not
  // "&amp;lt;".
  EXPECT_EQ(EscapeHTML(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

// A status of -1 means that tidy did not exit normally. Otherwise it is tidy's own: 0 for no
// complaint, 1 for warnings, 2 for errors.
struct Read {
  int tidy = -1;
  std::string tidy_says;
  nlohmann::json parsed;  // lang, title, h1, p as html5lib reads them
};

// Puts the page through two independent readers: tidy judges the markup, and html5lib builds the
// tree a browser would, from which the texts are taken. The folder with the page and the script
// goes when the function returns.
Read ReadPage(const std::string& page) {
  orvy::testing::TempDir dir;
  std::string file = (dir.path() / "page.html").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before tidy opens it.
  std::ofstream(file, std::ios::binary) << page;
  Read r;
  // Tidy writes its complaints to standard error and popen reads only standard output, hence the
  // redirection.
  FILE* p = ::popen(("tidy -q -e " + file + " 2>&1").c_str(), "r");
  char buf[4096];
  // Read to the end before pclose, so that tidy can write everything it has to say and is not cut
  // off by a closed pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.tidy_says.append(buf, n);
  int rc = ::pclose(p);
  r.tidy = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  // Without HTML namespaces the elements have plain names, so paths such as "head/title" match.
  // Joining itertext also collects text inside nested elements.
  const char* script =
      "import html5lib, json, sys\n"
      "d = html5lib.parse(open(sys.argv[1], 'rb').read(), namespaceHTMLElements=False)\n"
      "t = lambda e: ''.join(d.find(e).itertext())\n"
      "print(json.dumps({'lang': d.get('lang'), 'title': t('head/title'), 'h1': t('body/main/h1'),"
      " 'p': t('body/main/p')}))\n";
  std::ofstream(dir.path() / "read.py") << script;
  p = ::popen(("/usr/bin/python3 " + (dir.path() / "read.py").string() + " " + file).c_str(), "r");
  std::string out;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  // If Python or html5lib fails, the output does not parse and the value is discarded; the
  // caller's check for an object then fails the test.
  r.parsed = nlohmann::json::parse(out, nullptr, false);
  return r;
}

TEST(BrowserStepPage, EveryLanguageAndOutcomeIsAValidPage) {
  // The language is what the page is asked for and lang is what it must declare. They differ where
  // the request falls back to English.
  struct Case {
    StepKind kind;
    std::string language;
    bool with_code;
    std::string lang, title, line;
  };
  const std::string rq = "\u2019";
  // Both kinds, both outcomes and both page languages make eight cases. Only the exact "tr" gives
  // Turkish: "tr-TR" and the empty language come out as English.
  const Case cases[] = {
      {StepKind::google, "en", true, "en", "Back to Orvy",
       "Google" + rq + "s part is done. Go back to Orvy to carry on; you can close this tab."},
      {StepKind::google, "tr-TR", false, "en", "Sign-in cancelled",
       "Nothing was shared with Orvy. Go back to Orvy to try again; you can close this tab."},
      {StepKind::google, "tr", true, "tr", "Orvy" + rq + "a d\u00f6n",
       "Google" + rq + "daki ad\u0131m tamam. Devam etmek i\u00e7in Orvy" + rq +
           "a d\u00f6n; bu sekmeyi kapatabilirsin."},
      {StepKind::google, "tr", false, "tr", "Giri\u015f iptal edildi",
       "Orvy" + rq + "la hi\u00e7bir \u015fey payla\u015f\u0131lmad\u0131. Yeniden denemek i\u00e7in Orvy" + rq +
           "a d\u00f6n; bu sekmeyi kapatabilirsin."},
      {StepKind::passkey, "", true, "en", "Back to Orvy",
       "Your passkey" + rq + "s part is done. Go back to Orvy to carry on; you can close this tab."},
      {StepKind::passkey, "en", false, "en", "Nothing changed",
       "The passkey step was cancelled. Go back to Orvy to try again; you can close this tab."},
      {StepKind::passkey, "tr", true, "tr", "Orvy" + rq + "a d\u00f6n",
       "Ge\u00e7i\u015f anahtar\u0131ndaki ad\u0131m tamam. Devam etmek i\u00e7in Orvy" + rq +
           "a d\u00f6n; bu sekmeyi kapatabilirsin."},
      {StepKind::passkey, "tr", false, "tr", "Hi\u00e7bir \u015fey de\u011fi\u015fmedi",
       "Ge\u00e7i\u015f anahtar\u0131 ad\u0131m\u0131 iptal edildi. Yeniden denemek i\u00e7in Orvy" + rq +
           "a d\u00f6n; bu sekmeyi kapatabilirsin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + (c.with_code ? " with a code" : " without"));
    Read r = ReadPage(BrowserPage(c.kind, c.language, c.with_code));
    EXPECT_EQ(r.tidy, 0) << r.tidy_says;
    // Stops the test here, since the lookups below need an object.
    ASSERT_TRUE(r.parsed.is_object());
    EXPECT_EQ(r.parsed["lang"], c.lang);
    EXPECT_EQ(r.parsed["title"], c.title);
    // The heading repeats the title, so one expected text serves both.
    EXPECT_EQ(r.parsed["h1"], c.title);
    EXPECT_EQ(r.parsed["p"], c.line);
  }
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language is passed as a function, so the listener asks for it again and a test can
    // change it between requests. The signal is shared with the test, which reads the outcome
    // there without a whole browser step.
    Result<std::shared_ptr<LoopbackListener>> l =
        LoopbackListener::Open({StepKind::google, "st4te", [this] { return language; }, signal});
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener = *l;
  }
  std::string language = "en";
  std::shared_ptr<StepSignal> signal = std::make_shared<StepSignal>();
  std::shared_ptr<LoopbackListener> listener;
};

TEST_F(Listener, OnlyTheRightStateAtTheRootGetsThePageAndOnlyTheFirstCodeCounts) {
  EXPECT_TRUE(listener->redirect().starts_with("http://127.0.0.1:"));
  // The address has no slash at its end, so the tests add "/?..." themselves.
  EXPECT_EQ(listener->redirect(), "http://127.0.0.1:" + std::to_string(listener->port()));
  struct Case {
    std::string target, method;
    int status;
  };
  // Each target misses in one way: another path, a wrong, missing or malformed state, or a doubled
  // slash. The near misses carry a code, so accepting one of them would end the step.
  const Case refused[] = {
      {"/favicon.ico", "GET", 404},        {"/?state=wrong&code=x", "GET", 404},
      {"/?code=x", "GET", 404},            {"/x?state=st4te&code=x", "GET", 404},
      {"/?state=st4%zzte&code=x", "GET", 404},  // a malformed query
      {"/?state=st4te+&code=x", "GET", 404},    // "+" is a space
      {"//?state=st4te&code=x", "GET", 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    CurlAnswer a = Curl(listener->redirect() + c.target, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  }
  // A deadline of now makes Wait a mere look: it returns at once with whatever has been offered so
  // far.
  EXPECT_FALSE(signal->Wait(std::chrono::steady_clock::now()).has_value()) << "the step goes on";

  // The first value of each key counts, form-decoded; any method.
  CurlAnswer a = Curl(listener->redirect() + "/?state=st%34te&state=no&code=c%2Bd+e&code=later", "POST");
  // In the first state "%34" is "4", which gives "st4te"; the second state, "no", is ignored. In
  // the first code "%2B" is a plus and "+" a space, which gives "c+d e".
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(a.headers["cache-control"], "no-store");
  EXPECT_EQ(a.headers["referrer-policy"], "no-referrer");
  // The page may load nothing at all; only its inline style is let through.
  EXPECT_EQ(a.headers["content-security-policy"], "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(a.headers["connection"], "close");
  EXPECT_EQ(a.body, BrowserPage(StepKind::google, "en", true));

  // A second valid redirect still gets its page (now without a code, in Turkish), but the
  // first code is the one.
  language = "tr";
  CurlAnswer b = Curl(listener->redirect() + "/?state=st4te");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, BrowserPage(StepKind::google, "tr", false));
  // Neither the later code in the first query nor the second redirect, which has no code and would
  // otherwise be a cancel, replaces what was offered first.
  EXPECT_EQ(signal->Wait(std::chrono::steady_clock::now()), std::optional<std::string>("c+d e"));
}

// Only 127.0.0.1 listens: the port through any other address of this machine is refused,
// whatever answers on 127.0.0.1.
TEST_F(Listener, NoOtherLocalAddressReachesThePort) {
  // The ASSERT and SKIP macros return from this lambda alone, so the caller goes on to the next
  // address.
  auto refused = [this](int family, const std::string& address) {
    SCOPED_TRACE(address);
    // Large enough for either family; connect is still given the size of the one filled in.
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      in->sin_port = htons(listener->port());
      ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1);
      size = sizeof *in;
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&at);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(listener->port());
      ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), &in->sin6_addr), 1);
      size = sizeof *in;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no socket of this family";
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&at), size);
    // Saved at once, because closing the socket may change errno.
    int err = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1);
    // Refused means that nothing listens there; the other two mean that the address cannot be
    // reached from here. A timeout is not accepted.
    EXPECT_TRUE(err == ECONNREFUSED || err == EADDRNOTAVAIL || err == ENETUNREACH) << std::strerror(err);
  };
  refused(AF_INET, "127.0.0.2");
  refused(AF_INET, "127.1.2.3");
  // The machine's own addresses, of every interface that is up.
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0);
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is checked before its family
    // is read.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      // The one address that must answer is left out; it is tried after the loop.
      if (std::string(text) != "127.0.0.1") refused(AF_INET, text);
    } else if (i->ifa_addr->sa_family == AF_INET6 && std::string(i->ifa_name) == "lo") {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      // IPv6 is tried on the loopback interface alone. The address built above sets no scope,
      // which link-local addresses on other interfaces would need.
      refused(AF_INET6, text);
    }
  }
  ::freeifaddrs(all);
  // And 127.0.0.1 answers all the while.
  EXPECT_EQ(Curl(listener->redirect() + "/favicon.ico").status, 404);
}

TEST_F(Listener, ShutdownClosesTheListenerAtOnceAndAnIdleConnectionWithinItsGrace) {
  // A connection that never sends its request.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(listener->port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // The blank line that ends the headers is missing, so the listener has to go on waiting for the
  // rest of a request whose state is right.
  const std::string part = "GET /?state=st4te HTTP/1.1\r\n";
  ASSERT_EQ(::send(idle, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  // The listener accepts in the order of connecting: once a later request is answered, the
  // idle one is open there.
  EXPECT_EQ(Curl(listener->redirect() + "/favicon.ico").status, 404);
  auto started = std::chrono::steady_clock::now();
  std::string redirect = listener->redirect();
  listener->Shutdown();
  // Bounds the whole shutdown, including the time the idle connection is given.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "not the 10 s of a header";
  // Even a redirect with the right state comes too late: curl's 7 says that the connection itself
  // failed.
  EXPECT_EQ(Curl(redirect + "/?state=st4te&code=x").exit, 7) << "nothing listens";
  listener->Shutdown();  // idempotent
  char byte;
  // recv waits for the other side, and 0 means an orderly close; a connection still open would
  // block here.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "the idle connection was closed";
  ::close(idle);
}

// Any local user may connect: a crowd of idle connections holds at most a few places, and
// the browser's redirect behind it still gets its page and brings its code.
TEST_F(Listener, IdleConnectionsAreCappedAndTheRedirectStillComesThrough) {
  constexpr int kIdle = 200;
  std::vector<int> idle;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(listener->port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes a connection before the listener accepts it, so success here does not
    // show that the listener has taken it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    idle.push_back(fd);
  }
  // Accepted in the order of connecting: once the redirect is answered, every idle one was
  // accepted before it.
  CurlAnswer a = Curl(listener->redirect() + "/?state=st4te&code=abc");
  EXPECT_EQ(a.status, 200);
  // The redirect was answered before this line, so its code must already be there and no waiting
  // is allowed for.
  EXPECT_EQ(signal->Wait(std::chrono::steady_clock::now()), std::optional<std::string>("abc"));
  int closed = 0;
  for (int fd : idle) {
    char byte;
    // Without blocking, recv gives 0 for a connection the listener has closed and -1 for one that
    // is still open and silent.
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  // With 200 connections, at least 184 must have been closed; the next check wants at least one
  // still open, so the count lies between 184 and 199.
  EXPECT_GE(closed, kIdle - 16) << "at most 16 open at once";
  EXPECT_LT(closed, kIdle) << "the latest ones stay until their time is up";
}

TEST(BrowserStepSignal, FirstOfCodeCancelOrDeadline) {
  // A function rather than a fixed time, so that each wait gets its 50 ms from the moment it
  // starts.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  StepSignal timed_out;
  EXPECT_FALSE(timed_out.Wait(soon()).has_value());
  StepSignal cancelled;
  cancelled.Cancel();
  EXPECT_TRUE(cancelled.cancelled());
  // Cancelled before the wait begins, and with an hour to go: the wait has to notice the earlier
  // cancel, or the test would hang. The result is the same empty one that a deadline gives, and
  // cancelled() tells them apart.
  EXPECT_FALSE(cancelled.Wait(std::chrono::steady_clock::now() + std::chrono::hours(1)).has_value());
  StepSignal coded;
  // An empty code is still an offer: it ends the wait with a value, unlike a cancel or a deadline,
  // and the later code cannot replace it.
  coded.Offer("");
  coded.Offer("later");
  EXPECT_EQ(coded.Wait(soon()), std::optional<std::string>(""));
}

}  // namespace
}  // namespace orvy::shell
