/*
 * Checks the URL rules as tables of inputs and expected results, with no window or desktop needed.
 * The first two tests cover recognising the app's own address and splitting off a lower-case
 * scheme and host; the navigation test then covers the verdicts for app, web and other URLs. The
 * last test covers how a request URL is divided into decoded path, raw path and query. Each row
 * stands alone, so rows can be added or reordered freely.
 */
#include "platform/navigation.h"

#include <gtest/gtest.h>

#include "platform/origin.h"

namespace orvy::platform {
namespace {

TEST(IsAppUrl, Table) {
  struct Case {
    const char* url;
    bool app;
  };
  // Scheme and host match in any letter case, and a port or user name makes no difference. The
  // host must match whole: "localhost.evil" begins with the right word and still fails.
  const Case cases[] = {
      {"orvyapp://localhost/", true},
      {"orvyapp://localhost", true},
      {"ORVYAPP://LocalHost/index.html?x=1#y", true},
      {"orvyapp://localhost:8080/a", true},
      {"orvyapp://user@localhost/a", true},
      {"orvyapp://localhost.evil/", false},
      {"orvyapp://other/", false},
      {"http://localhost/", false},
      {"https://orvyapp/", false},
      {"/orvy/frames", false},
      {"orvyapp:localhost", false},
      {"", false},
      {"null", false},
      {"1orvyapp://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAppUrl(c.url), c.app) << c.url;
}

// An IPv6 host loses its brackets, so "[::1]:80" gives "::1". A URL without an authority keeps its
// scheme and has an empty host, while an unclosed bracket leaves even the scheme empty.
TEST(OriginOf, HostsWithoutPortsOrBrackets) {
  EXPECT_EQ(OriginOf("HTTPS://Example.COM:443/x").host, "example.com");
  EXPECT_EQ(OriginOf("HTTPS://Example.COM:443/x").scheme, "https");
  EXPECT_EQ(OriginOf("http://[::1]:80/").host, "::1");
  EXPECT_EQ(OriginOf("mailto:a@b").scheme, "mailto");
  EXPECT_EQ(OriginOf("mailto:a@b").host, "");
  EXPECT_EQ(OriginOf("http://[::1/").scheme, "");
}

TEST(DecideNavigation, Table) {
  using V = NavigationVerdict;
  struct Case {
    const char* url;
    bool new_window, gesture, redirect;
    V want;
  };
  // A web URL goes outside on a click or a new-window request, but a redirect cancels that even
  // with a click. A blob URL is judged by the origin inside it, and a web URL without a host is
  // ignored.
  const Case cases[] = {
      {"orvyapp://localhost/", false, false, false, V::allow},
      {"orvyapp://localhost/settings#x", false, true, false, V::allow},
      {"about:blank", false, false, false, V::allow},
      {"about:srcdoc", false, false, false, V::allow},
      {"blob:orvyapp://localhost/1f2e", false, false, false, V::allow},
      {"blob:https://evil.example/1f2e", false, false, false, V::ignore},
      {"https://example.com/a", false, true, false, V::open_outside},
      {"http://example.com/a", false, true, false, V::open_outside},
      {"https://example.com/a", false, false, false, V::ignore},  // a script or a frame, no click
      {"https://example.com/a", false, true, true, V::ignore},    // a redirect never opens
      {"https://example.com/a", true, false, false, V::open_outside},
      {"orvyapp://localhost/", true, true, false, V::ignore},  // no second window of our own
      {"file:///etc/passwd", false, true, false, V::ignore},
      {"file:///etc/passwd", true, true, false, V::ignore},
      {"javascript:alert(1)", false, true, false, V::ignore},
      {"data:text/html,<b>x</b>", false, true, false, V::ignore},
      {"mailto:someone@example.com", false, true, false, V::ignore},
      {"https:///nohost", false, true, false, V::ignore},
  };
  for (const auto& c : cases) {
    NavigationAsk ask{c.url, c.new_window, c.gesture, c.redirect};
    EXPECT_EQ(DecideNavigation(ask), c.want) << c.url << " new_window=" << c.new_window << " gesture=" << c.gesture;
  }
}

TEST(SplitRequestUrl, Table) {
  struct Case {
    const char* url;
    const char* path;
    const char* raw_path;
    const char* query;
  };
  // Only `path` is percent-decoded: "%2f" becomes "/" there but stays as written in the raw path
  // and the query. Broken escapes such as "%zz" and a final "%" pass through unchanged, a missing
  // path becomes "/", and the fragment is dropped.
  const Case cases[] = {
      {"orvyapp://localhost/", "/", "/", ""},
      {"orvyapp://localhost", "/", "/", ""},
      {"orvyapp://localhost/orvy/file/files/a%20b.png?size=64&x=%2F", "/orvy/file/files/a b.png",
       "/orvy/file/files/a%20b.png", "size=64&x=%2F"},
      {"orvyapp://localhost/orvy/frames#frag", "/orvy/frames", "/orvy/frames", ""},
      {"orvyapp://localhost?q=1", "/", "/", "q=1"},
      {"orvyapp://localhost/a%2fb%zz%", "/a/b%zz%", "/a%2fb%zz%", ""},
  };
  for (const auto& c : cases) {
    // A fresh request for each row keeps one row's fields from hiding a field the next row fails
    // to set.
    HttpRequest r;
    SplitRequestUrl(c.url, r);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.path, c.path) << c.url;
    EXPECT_EQ(r.raw_path, c.raw_path) << c.url;
    EXPECT_EQ(r.raw_query, c.query) << c.url;
  }
}

}  // namespace
}  // namespace orvy::platform
