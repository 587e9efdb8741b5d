// The app key's parsing, one row per reason word, and the host rules.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/text.h"
#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/key_minter.h"

namespace orvy::qeltanalytics {
namespace {

using testing::KeySpec;
using testing::MintKey;

// Mints app keys and feeds them to the parser, then checks the fields of good keys, the one-word
// reason for bad ones, and the rules for hosts and their scheme. Bad keys are made either by
// changing a field before minting, which keeps the checksum right, or by editing the finished
// text. The reason tests depend on the order of the parser's checks, because a key with several
// faults must report the earliest one.
TEST(AppKey, ParsesAValidKey) {
  Result<AppKey> key = ParseKey(MintKey({}));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->env, 1);
  EXPECT_EQ(key->id, "gaytemzugu3doobz");  // base32 of "0123456789", lowered
  EXPECT_EQ(key->host, "ingest.example");
  EXPECT_EQ(key->pub, testing::VectorRecipientPoint());
  EXPECT_EQ(HexLower(key->skid), testing::kVectorSkidHex);
  EXPECT_EQ(EnvName(key->env), "production");
}

TEST(AppKey, EveryEnvironmentWordWithItsNumber) {
  struct Case {
    const char* word;
    uint8_t env;
    const char* name;
  };
  for (const Case& c : {Case{"prod", 1, "production"}, Case{"stage", 2, "staging"}, Case{"dev", 3, "development"},
                        Case{"preview", 4, "preview"}}) {
    KeySpec spec;
    // Word and number have to change together, since a word that disagrees with its byte is
    // refused as "prefix_mismatch".
    spec.word = c.word;
    spec.env = c.env;
    Result<AppKey> key = ParseKey(MintKey(spec));
    ASSERT_TRUE(key.ok()) << c.word << ": " << key.error().text();
    EXPECT_EQ(key->env, c.env);
    EXPECT_EQ(EnvName(key->env), c.name);
  }
}

// The change is applied before minting, so length byte and checksum follow it unless the change
// overrides them, and parsing gets as far as the field under test. A plain function pointer is
// enough because the lambdas capture nothing.
std::string Minted(void (*change)(KeySpec&)) {
  KeySpec spec;
  change(spec);
  return MintKey(spec);
}

// A key whose body has a length that leaves unused bits in its last character.
std::string WithTrailingBits() {
  KeySpec spec;
  // The default key has a 96-byte body, which fills 128 characters exactly and leaves no spare
  // bits. This host is four bytes shorter and gives 1 + 1 + 10 + 65 + 1 + 10 + 4 = 92 bytes.
  spec.host = "ab.example";  // 92-byte body: 123 characters, 2 unused bits
  std::string key = MintKey(spec);
  key.back() = key.back() == 'B' ? 'C' : 'B';  // 'B' and 'C' have low bits set
  return key;
}

TEST(AppKey, EveryReasonInOrder) {
  std::string valid = MintKey({});
  // This body is signed for the production head, so under another head its checksum is wrong as
  // well, and those rows show that the prefix is judged first.
  std::string body = valid.substr(std::string("qlt_prod_").size());
  struct Case {
    std::string name;
    std::string key;
    std::string reason;
  };
  // Rows follow the order of the checks, and "format 0 with a bad checksum" pins format before
  // checksum. One character added to the 128 leaves a remainder of 1, which cannot hold a whole
  // byte, hence "encoding". The compressed point is filled up with zeros to 65 bytes so that the
  // length is right and only the point is refused. With the dev word the checksum is valid,
  // because it was computed over that word, so the mismatch is what remains.
  std::vector<Case> cases = {
      {"empty (no built-in key)", "", "prefix"},
      {"another vendor's prefix", "qla_prod_" + body, "prefix"},
      {"empty environment word", "qlt__" + body, "prefix"},
      {"unknown environment word", "qlt_test_" + body, "prefix"},
      {"environment word without underscore", "qlt_prod", "prefix"},
      {"upper-case word", "qlt_PROD_" + body, "prefix"},
      {"a pad", valid + "=", "characters"},
      {"a plus", "qlt_prod_+" + body.substr(1), "characters"},
      {"a slash", "qlt_prod_/" + body.substr(1), "characters"},
      {"a space", valid + " ", "characters"},
      {"a dangling character", valid + "A", "encoding"},
      {"unused bits set", WithTrailingBits(), "encoding"},
      {"empty body", "qlt_prod_", "length"},
      {"host length byte too large", Minted([](KeySpec& s) { s.host_length = uint8_t(s.host.size() + 1); }), "length"},
      {"no host", Minted([](KeySpec& s) { s.host = ""; }), "length"},
      {"format 2", Minted([](KeySpec& s) { s.format = 2; }), "format"},
      {"format 0 with a bad checksum", Minted([](KeySpec& s) { s.format = 0, s.bad_checksum = true; }), "format"},
      {"checksum", Minted([](KeySpec& s) { s.bad_checksum = true; }), "checksum"},
      {"zero checksum", Minted([](KeySpec& s) { s.checksum = std::string(4, '\0'); }), "checksum"},
      {"environment 0", Minted([](KeySpec& s) { s.env = 0; }), "environment"},
      {"environment 5", Minted([](KeySpec& s) { s.env = 5; }), "environment"},
      {"dev word, production byte", Minted([](KeySpec& s) { s.word = "dev"; }), "prefix_mismatch"},
      {"point off the curve",
       Minted([](KeySpec& s) { s.pub[64] = char(s.pub[64] ^ 1); }), "seal_key"},
      {"compressed point", Minted([](KeySpec& s) { s.pub = char(0x02) + s.pub.substr(1, 32) + std::string(32, '\0'); }),
       "seal_key"},
      {"all zero", Minted([](KeySpec& s) { s.pub = std::string(65, '\0'); }), "seal_key"},
      {"upper-case host", Minted([](KeySpec& s) { s.host = "Ingest.example"; }), "host"},
      {"host with a path", Minted([](KeySpec& s) { s.host = "ingest.example/x"; }), "host"},
  };
  for (const Case& c : cases) {
    Result<AppKey> key = ParseKey(c.key);
    // The reason is read only after this assert, because a parsed key has no error to ask for.
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().text(), c.reason) << c.name;
  }
}

TEST(AppKey, HostsAndSchemes) {
  struct Case {
    std::string host;
    bool valid;
    const char* scheme;  // for valid hosts
  };
  // Loopback hosts get http and the others https, private IPv4 addresses included. A port runs
  // from 1 to 65535 without sign or leading zero, a label has at most 63 characters and no hyphen
  // at either end, and brackets are required around IPv6 and refused around anything else. Upper
  // case is refused, not lowered.
  std::vector<Case> cases = {
      {"localhost:8080", true, "http"},
      {"[::1]:443", true, "http"},
      {"[::1]", true, "http"},
      {"127.0.0.1", true, "http"},
      {"127.0.0.1:9000", true, "http"},
      {"localhost", true, "http"},
      {"ingest.example", true, "https"},
      {"ingest.example:443", true, "https"},
      {"10.0.0.2:65535", true, "https"},
      {"[2001:db8::5]:8443", true, "https"},
      {"a-b.c9", true, "https"},
      {std::string(63, 'a') + ".example", true, "https"},
      {"::1", false, nullptr},
      {"Ingest.example", false, nullptr},
      {"LOCALHOST", false, nullptr},
      {"localhost:0", false, nullptr},
      {"localhost:08080", false, nullptr},
      {"localhost:65536", false, nullptr},
      {"localhost:", false, nullptr},
      {"localhost:+80", false, nullptr},
      {"[127.0.0.1]:80", false, nullptr},
      {"[ingest.example]:80", false, nullptr},
      {"[fe80::1%eth0]:80", false, nullptr},
      {"-a.example", false, nullptr},
      {"a-.example", false, nullptr},
      {"a..example", false, nullptr},
      {"under_score.example", false, nullptr},
      {std::string(64, 'a') + ".example", false, nullptr},
      {std::string(127, 'a') + "." + std::string(127, 'b') + ":1", false, nullptr},  // 257 bytes
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
    // Rows with an invalid host carry a null scheme, which must not reach the comparison.
    if (c.valid) {
      EXPECT_EQ(Scheme(c.host), c.scheme) << c.host;
    }
  }
}

TEST(AppKey, Base32IsTheStandardAlphabetLowered) {
  // The length is given because the literal starts with zero bytes and would otherwise end at the
  // first. Ten bytes are 80 bits, or 16 characters of 5 bits: 40 zero bits give eight "a", the
  // lowest digit, and 40 one bits give eight "7", the highest.
  EXPECT_EQ(Base32Lower(std::string("\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff", 10)), "aaaaaaaa77777777");
  // 48 bits do not divide by 5, so the tenth character carries the last 3 bits filled up with
  // zeros.
  EXPECT_EQ(Base32Lower("foobar"), "mzxw6ytboi");  // RFC 4648 section 10, unpadded
}

}  // namespace
}  // namespace orvy::qeltanalytics
