/*
 * Pins down both Base64 alphabets, standard and URL, in both directions, and the byte offset a
 * refused text is reported with.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace orvy {
namespace {

// Lengths of zero to four bytes go through each padding form: one byte left over gives "==", two
// give "=". The last row is made of the six-bit values 62 and 63, the two that the alphabets write
// differently.
TEST(Base64, RoundTrips) {
  struct Case {
    std::string bytes, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.std).value_or("<error>"), c.bytes);
    EXPECT_EQ(Base64URLDecode(c.url).value_or("<error>"), c.bytes);
  }
}

// The offset names the first byte that doesn't fit, such as 4 for the "*" in "Zm9v*g==". Where
// padding is missing it is the text's length: 6 for "Zm9vYg".
TEST(Base64, RefusesWhatIsNotBase64) {
  struct Case {
    std::string text;
    bool url;
    std::string error;  // "" = decodes
  };
  const Case cases[] = {
      {"Zm9v\r\nYg==", false, ""},  // line breaks are skipped
      {"Zm9vYg", false, "illegal base64 data at input byte 6"},  // padding missing
      {"Zm9vYg=", false, "illegal base64 data at input byte 7"},
      {"Zm9vYg===", false, "illegal base64 data at input byte 8"},
      {"Zm9v*g==", false, "illegal base64 data at input byte 4"},
      {"Zm=v", false, "illegal base64 data at input byte 3"},
      {"Z", false, "illegal base64 data at input byte 0"},
      {"-_-_", false, "illegal base64 data at input byte 0"},
      {"+/+/", true, "illegal base64 data at input byte 0"},
      {"Zg==", true, "illegal base64 data at input byte 2"},  // no padding in the URL form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      // Ends the test here, since error() below needs a failed result.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvy
