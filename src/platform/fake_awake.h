// An inhibitor for tests: it journals each hold and release ("hold <reason>", "release
// <reason>") and refuses holds while told to.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/awake.h"

namespace orvy::platform {

class FakeInhibitor final : public AwakeInhibitor {
 public:
  Result<uint32_t> Hold(const std::string& reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back("hold " + reason);
    if (!refusal_.empty()) return Error(refusal_);
    held_.emplace(next_, reason);
    return next_++;
  }
  void Release(uint32_t id) override {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    calls_.push_back(it == held_.end() ? "release unknown " + std::to_string(id) : "release " + it->second);
    if (it != held_.end()) held_.erase(it);
  }

  // The test's side. A non-empty cause refuses the holds asked from now on.
  void Refuse(std::string cause) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(cause);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The reasons of the holds kept now.
  std::vector<std::string> held() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, reason] : held_) out.push_back(reason);
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards every field
  std::vector<std::string> calls_;
  std::map<uint32_t, std::string> held_;
  uint32_t next_ = 1;
  std::string refusal_;
};

}  // namespace orvy::platform
