// Outside JSON: the same value nlohmann's own parser builds, a bound on nesting, and a
// cost per key that does not grow with the object.
#include "common/json_bound.h"

#include <gtest/gtest.h>

#include <string>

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

// A million keys in one object (15 MB): a parse that looks each key up among the earlier
// ones needs 5·10¹¹ comparisons (hours), one with an index about a second.
TEST(JsonBound, AWideObjectCostsTheSamePerKey) {
  constexpr int kKeys = 1'000'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"" + std::to_string(i) + "\":0,";
  text += "\"7\":1}";
  Ordered v = ParseJsonBounded<Ordered>(text);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), size_t{kKeys});
  EXPECT_EQ(v.begin().key(), "0");
  EXPECT_EQ(v["7"], 1);
  EXPECT_EQ(v["999999"], 0);
}

}  // namespace
}  // namespace orvy
