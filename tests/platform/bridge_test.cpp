/*
 * Checks how a JSON call becomes an operation and how its outcome becomes a JSON reply. ParseCall
 * and EncodeReply are tested alone with tables, then Bridge is run with a small handler that
 * echoes, throws or refuses. Handle delivers its reply through a callback from a pool thread,
 * while Call returns the reply directly. Replies are compared as exact text, so key order counts
 * too.
 */
#include "platform/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace orvy::platform {
namespace {

using nlohmann::ordered_json;

TEST(ParseCall, Table) {
  struct Case {
    std::string text;
    const char* op;     // nullptr: an error is expected
    const char* args;   // the arguments as JSON, or the error text
  };
  // Missing and null arguments both come out as an empty list, but an object is refused. The 60000
  // nested brackets are well-formed JSON, so that row tests the depth limit rather than the
  // syntax; the byte 0xFF is not valid UTF-8.
  const Case cases[] = {
      {R"({"op":"Boot","args":[]})", "Boot", "[]"},
      {R"({"op":"Send","args":["1",{"z":1,"a":2}]})", "Send", R"(["1",{"z":1,"a":2}])"},
      {R"({"args":[1],"op":"X"})", "X", "[1]"},
      {R"({"op":"NoArgs"})", "NoArgs", "[]"},
      {R"({"op":"NullArgs","args":null})", "NullArgs", "[]"},
      {"not json", nullptr, "the call is not JSON"},
      {"[1,2]", nullptr, "the call is not an object"},
      {R"({"args":[]})", nullptr, "the call names no operation"},
      {R"({"op":"","args":[]})", nullptr, "the call names no operation"},
      {R"({"op":7,"args":[]})", nullptr, "the call names no operation"},
      {R"({"op":"Y","args":{"a":1}})", nullptr, R"(the arguments of "Y" are not a list)"},
      {"{\"op\":\"\xff\"}", nullptr, "the call is not JSON"},
      {R"({"op":"Deep","args":)" + std::string(60000, '[') + std::string(60000, ']') + "}", nullptr,
       "the call is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto call = ParseCall(c.text);
    if (c.op == nullptr) {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error().text(), c.args);
      continue;
    }
    ASSERT_TRUE(call.ok()) << call.error().text();
    EXPECT_EQ(call->op, c.op);
    EXPECT_EQ(call->args.dump(), c.args);  // key order of objects kept
  }
}

TEST(EncodeReply, Table) {
  struct Case {
    Result<std::string> result;
    const char* want;
  };
  // An empty result becomes null. The wrap prefix "send: " appears only in the outer message,
  // while the cause keeps "slow down". A retry delay of 1500 is written out and one of 0 is left
  // out. The invalid byte becomes U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {std::string(R"({"b":1,"a":[true]})"), R"({"result":{"b":1,"a":[true]}})"},
      {std::string(""), R"({"result":null})"},
      {std::string("null"), R"({"result":null})"},
      {std::string("\"text\""), R"({"result":"text"})"},
      {std::string("{broken"), R"({"error":{"message":"the operation answered something that is not JSON"}})"},
      {Error("not connected"), R"({"error":{"message":"not connected"}})"},
      {Error::Service(APIError{"rate_limited", "slow down", 1500}).wrap("send"),
       R"({"error":{"message":"send: slow down","cause":{"code":"rate_limited","message":"slow down","retry_after_ms":1500}}})"},
      {Error::Service(APIError{"no_access", "missing access", 0}),
       R"({"error":{"message":"missing access","cause":{"code":"no_access","message":"missing access"}}})"},
      {Error("bad \xff byte"), "{\"error\":{\"message\":\"bad \xEF\xBF\xBD byte\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeReply(c.result), c.want);
  }
}

TEST(Bridge, RunsCallsOnWorkersAndContainsThrows) {
  // Declared before the bridge, so the pool is destroyed after the bridge that points to it.
  WorkerPool pool(4);
  std::promise<std::thread::id> ran_on;
  Bridge bridge(
      [&](const std::string& op, const ordered_json& args) -> Result<std::string> {
        if (op == "Echo") {
          // A promise takes one value only, so a second Echo in this test would throw here.
          ran_on.set_value(std::this_thread::get_id());
          return args.dump();
        }
        if (op == "Throw") return args.at(5).get<std::string>();  // out of range: throws
        return Error("unknown operation " + op);
      },
      &pool);

  std::promise<std::string> reply;
  bridge.Handle(R"({"op":"Echo","args":[{"k":"v","a":1}]})", [&](std::string r) { reply.set_value(r); });
  // Waiting for the reply also keeps the promise, captured by reference, alive until the worker
  // has used it.
  EXPECT_EQ(reply.get_future().get(), R"({"result":[{"k":"v","a":1}]})");
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());

  std::string thrown = bridge.Call(R"({"op":"Throw","args":[]})");
  // Only the start is compared, which leaves the wording of the exception free.
  EXPECT_EQ(thrown.rfind(R"({"error":{"message":"the operation \"Throw\" failed: )", 0), 0u) << thrown;
  EXPECT_EQ(bridge.Call(R"({"op":"Nope"})"), R"({"error":{"message":"unknown operation Nope"}})");
}

}  // namespace
}  // namespace orvy::platform
