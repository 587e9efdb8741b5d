// A Core signed in to the fake chat service (settings in a folder of their own, tokens in
// memory) and a Context of the page operations over it, recording the addresses it opens.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/memory_credential_store.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "platform/fake_desktop.h"
#include "shell/app.h"
#include "shell/ops/registry.h"

namespace orvy::shell::ops {

// The service's answer to every request in AnswerEveryRequest; the page must get it byte for
// byte.
inline const std::string kAnswer = R"({"z": 1, "a": ["ok"]})";
inline const std::string kNone;  // the result of an operation that drops the answer
inline const std::optional<std::string> kNoBody;

// One page call and the one request the service must see for it.
struct Case {
  std::string op;
  std::string args;  // the page's arguments, a JSON array
  std::string method;
  std::string target;               // the raw request target
  std::optional<std::string> body;  // kNoBody: no body and no content type
  std::string result;               // kAnswer or kNone
};

class OpsFixture {
 public:
  OpsFixture() {
    core::CoreOptions o;
    o.credentials = std::make_shared<core::MemoryCredentialStore>();
    std::string folder = (tmp_.path() / "cfg").string();
    o.getenv = [folder](const char* name) -> const char* {
      return std::string_view(name) == "ORVY_CONFIG_DIR" ? folder.c_str() : nullptr;
    };
    core_ = std::make_unique<core::Core>(std::move(o));
    core::CoreTestAccess::SetSession(*core_, svc_.url(), "tok");
    ctx_.core = core_.get();
    ctx_.open_external = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return Ok();
    };
    ctx_.new_window_key = &App::NewWindowKey;
    ctx_.open_sheet = [this](const std::string& key, const std::string& url) { sheets_.Open(key, url); };
    ctx_.close_sheet = [this](const std::string& key) { sheets_.Close(key); };
  }

  void AnswerEveryRequest() {
    svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Json(200, kAnswer); });
  }

  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.op + " " + c.args);
      svc_.ClearRequests();
      Result<std::string> r = Call(c.op, c.args);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.result);
      std::vector<fake::Request> seen = svc_.Requests();
      ASSERT_EQ(seen.size(), 1u);
      const fake::Request& req = seen[0];
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.target, c.target);
      const std::string* type = req.header("Content-Type");
      if (c.body) {
        EXPECT_EQ(req.body, *c.body);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(*type, "application/json");
      } else {
        EXPECT_EQ(req.body, "");
        EXPECT_EQ(type, nullptr) << *type;
      }
      const std::string* auth = req.header("Authorization");
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, "Bearer tok");
    }
  }

  Result<std::string> Call(const std::string& op, const std::string& args_json) {
    return PageOperations().Call(ctx_, op, Json::parse(args_json));
  }
  // Calls that must fail before any request, with these texts.
  struct Failure {
    std::string op, args, error;
  };
  void ExpectFailures(const std::vector<Failure>& cases) {
    for (const Failure& f : cases) {
      SCOPED_TRACE(f.op + " " + f.args);
      Result<std::string> r = Call(f.op, f.args);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), f.error);
    }
    EXPECT_TRUE(svc_.Requests().empty());
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 protected:
  orvy::testing::TempDir tmp_;
  fake::FakeService svc_;
  std::unique_ptr<core::Core> core_;
  Context ctx_;
  platform::FakeSheetHost sheets_;
  std::mutex mu_;  // guards opened_
  std::vector<std::string> opened_;
};

}  // namespace orvy::shell::ops
