// A Core signed in to the fake chat service (settings in a folder of their own, tokens in
// memory) and a Context of the page operations over it, recording the addresses it opens.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/memory_credential_store.h"
#include "core/temp_dir.h"
#include "fake_service/fake_service.h"
#include "shell/ops/registry.h"

namespace orvy::shell::ops {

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
  std::mutex mu_;  // guards opened_
  std::vector<std::string> opened_;
};

}  // namespace orvy::shell::ops
