/*
 * Feeds addresses as a user might type them to NormalizeServerURL and compares the resulting base
 * URL or the exact error text. One table holds both outcomes, and the error field of a row picks
 * the branch. The function gets nothing but the string, so the rows do not depend on their order.
 */
#include <gtest/gtest.h>

#include "core/core.h"

namespace orvy::core {
namespace {

// Without a scheme, "localhost" and the listed IPv4 addresses get http and other names https. A
// port is set aside for that choice: "localhost:8080" counts as "localhost", while
// "localhost.example:1" does not.
TEST(NormalizeServerURL, TypedAddresses) {
  struct Case {
    // An empty error means that want holds the expected URL; otherwise want is not looked at.
    std::string typed, want, error;
  };
  const Case cases[] = {
      {"chat.example.com", "https://chat.example.com", ""},
      {"chat.example.com/", "https://chat.example.com", ""},
      {"chat.example.com:8443", "https://chat.example.com:8443", ""},
      {"chat.example.com:8443/", "https://chat.example.com:8443", ""},
      {"localhost:8080", "http://localhost:8080", ""},
      {"localhost", "http://localhost", ""},
      {"192.168.1.20:8080", "http://192.168.1.20:8080", ""},
      {"10.0.0.1", "http://10.0.0.1", ""},
      {"  http://chat.example.com  ", "http://chat.example.com", ""},
      {"http://remote.example:80", "http://remote.example:80", ""},  // http is kept for any host
      {"https://Chat.Example.com/Base", "https://Chat.Example.com/Base", ""},  // case and path stay
      {"LOCALHOST:8080", "https://LOCALHOST:8080", ""},  // only exactly "localhost"
      {"localhost.example:1", "https://localhost.example:1", ""},
      {":8080", "https://:8080", ""},  // a ":" first is no port separator
      {"chat.example.com//", "https://chat.example.com/", ""},  // one "/" only
      {"chat.example.com/ ", "https://chat.example.com/", ""},  // the "/" is cut before trimming
      {"\u3000chat.example.com\u00a0", "https://chat.example.com", ""},  // Unicode spaces
      {"ftp://chat.example.com", "", "the server address must be http or https"},
      {"HTTP://chat.example.com", "", "the server address must be http or https"},
      {"Https://chat.example.com", "", "the server address must be http or https"},
      {"ws://chat.example.com", "", "the server address must be http or https"},
      {"   ", "", "enter the server address"},
      {"", "", "enter the server address"},
      {"/", "", "enter the server address"},
  };
  for (const auto& c : cases) {
    // Adds the typed address to any failure in this row, the error comparison included.
    SCOPED_TRACE(c.typed);
    Result<std::string> got = NormalizeServerURL(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvy::core
