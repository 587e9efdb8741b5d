// Outside JSON: the same value nlohmann's own parser builds, a bound on nesting, and a
// cost per key that does not grow with the object.
#include "common/json_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/one_hash_keys.h"
#include "common/thread_sanitiser.h"

namespace orvy {
namespace {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

TEST(JsonBound, BuildsWhatTheLibraryBuilds) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":{\"a\":[1,2,{\"b\":null}],\"a\":true}}";
  const char* cases[] = {
      "{}",
      "[]",
      " {\"t\":\"READY\",\"d\":{\"b\":1,\"a\":[1,2.5,-3,18446744073709551615,\"x\",true,null]}} ",
      "{\"a\":1,\"b\":2,\"a\":3}",  // a repeated key keeps its place and takes the last value
      "{\"a\":{\"x\":1},\"a\":[2]}",
      "\"just a string\"",
      "12",
      "[[[],{}],{\"\":{\"\":\"\"}}]",
      wide.c_str(),
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Ordered ordered = ParseJsonBounded<Ordered>(text);
    ASSERT_FALSE(ordered.is_discarded());
    EXPECT_EQ(ordered.dump(), Ordered::parse(text).dump());
    Sorted sorted = ParseJsonBounded<Sorted>(text);
    ASSERT_FALSE(sorted.is_discarded());
    EXPECT_EQ(sorted.dump(), Sorted::parse(text).dump());
  }
}

TEST(JsonBound, RefusesWhatIsNotOneValueOrNestsTooDeep) {
  struct Case {
    std::string text;
    bool valid, deep;
  } cases[] = {
      {"", false, false},
      {"{", false, false},
      {"{} {}", false, false},
      {"{\"a\":1,}", false, false},
      {"1e999", false, false},
      {"\"\xff\"", false, false},
      {std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']'), true, false},
      {std::string(kJsonDepthLimit + 1, '[') + std::string(kJsonDepthLimit + 1, ']'), false, true},
      {"{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    bool deep = !c.deep;
    Ordered v = ParseJsonBounded<Ordered>(c.text, &deep);
    EXPECT_EQ(v.is_discarded(), !c.valid);
    EXPECT_EQ(deep, c.deep);
  }
}

// An object of a million keys (15 MB) parsed, the keys made by `key`.
void ParseAMillionKeys(const std::function<std::string(int)>& key) {
  constexpr int kKeys = 1'000'000;
  std::string text = "{";
  text.reserve(kKeys * 24);
  std::string first, seventh, last;
  for (int i = 0; i < kKeys; ++i) {
    std::string k = key(i);
    testing::OneHashKeys::AppendJson(text, k);
    text += ":0,";
    if (i == 0) first = k;
    if (i == 7) seventh = k;
    if (i == kKeys - 1) last = std::move(k);
  }
  testing::OneHashKeys::AppendJson(text, seventh);
  text += ":1}";
  Ordered v = ParseJsonBounded<Ordered>(text);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), size_t{kKeys});
  EXPECT_EQ(v.begin().key(), first);
  EXPECT_EQ(v[seventh], 1);
  EXPECT_EQ(v[last], 0);
}

// A million keys in one object: a parse that looks each key up among the earlier ones needs
// 5·10¹¹ comparisons (hours), one with an index about a second.
TEST(JsonBound, AWideObjectCostsTheSamePerKey) {
  ParseAMillionKeys([](int i) { return std::to_string(i); });
}

// And so with keys made to share the standard string hash's value, which make an index under
// that hash one chain, as slow as the search.
TEST(JsonBound, AWideObjectOfKeysOfOneStandardHashValueCostsTheSamePerKey) {
  if (!testing::OneHashKeys::Collide()) GTEST_SKIP() << "this standard library's string hash is not the one inverted";
  if (testing::kThreadSanitiser) GTEST_SKIP() << "a second million keys under the thread sanitiser: a minute, and no threads";
  testing::OneHashKeys colliding;
  ParseAMillionKeys([&](int) { return colliding.Next(); });
}

// The index of a wide object spreads keys that share the standard hash's value as it spreads
// any others: no bucket holds more than a few.
TEST(JsonBound, KeysOfOneStandardHashValueSpreadOverTheIndex) {
  if (!testing::OneHashKeys::Collide()) GTEST_SKIP() << "this standard library's string hash is not the one inverted";
  testing::OneHashKeys keys;
  JsonKeyIndex index;
  for (size_t i = 0; i < 20'000; ++i) index.emplace(keys.Next(), i);
  size_t fullest = 0;
  for (size_t b = 0; b < index.bucket_count(); ++b) fullest = std::max(fullest, index.bucket_size(b));
  // At about one key per bucket, a bucket of 16 turns up once in 10¹³ tables.
  EXPECT_LE(fullest, 16u);
}

}  // namespace
}  // namespace orvy
