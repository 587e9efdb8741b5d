/*
 * Puts the analytics client behind the shell's Analytics interface and starts it. The short
 * StartAnalytics builds the configuration and the environment lookup, then hands both to the
 * longer one, which starts the client and wraps it. The wrapper passes calls on to the client,
 * turning JSON properties into the client's own form, and answers PageStart from a JSON object
 * fixed at the start.
 */
#include "shell/desktop/analytics.h"

#include <string_view>
#include <utility>

#include "common/version.h"

namespace orvy::shell {

namespace qa = qeltanalytics;

namespace {

// The page's and the engine's properties as the client takes them; what is not an object
// carries none.
qa::Props PropsOf(const nlohmann::ordered_json& properties) {
  qa::Props out;
  if (!properties.is_object()) return out;
  // Values are rebuilt as plain json, whose objects sort their keys, so the order inside nested
  // objects is not kept.
  for (auto it = properties.begin(); it != properties.end(); ++it) out.emplace(it.key(), nlohmann::json(it.value()));
  return out;
}

// A development key names the environment word "dev" after the scheme's four characters.
bool DevelopmentKey(std::string_view key) { return key.size() > 4 && key.substr(4).starts_with("dev_"); }

class ClientAnalytics final : public Analytics {
 public:
  ClientAnalytics(std::shared_ptr<qa::Client> client, nlohmann::ordered_json page)
      : client_(std::move(client)), page_(std::move(page)) {}

  void SetActive(bool active) override { client_->SetActive(active); }
  void Event(const std::string& name, const nlohmann::ordered_json& properties) override {
    client_->Event(name, PropsOf(properties));
  }
  void Log(int level, const std::string& line, const nlohmann::ordered_json& properties) override {
    client_->Log(level, line, PropsOf(properties));
  }
  void Close() override { client_->Close(); }

  AnalyticsChoice Choice() override {
    auto [consent, decided] = client_->ConsentState();
    // Availability depends on the key alone, so without one the page can be told to ask and that
    // nothing is available at once.
    return {.available = !page_.value("key", "").empty(),
            .ask = !decided,
            .usage = consent.usage,
            .diagnostics = consent.diagnostics};
  }
  void SetConsent(bool usage, bool diagnostics) override { client_->SetConsent({usage, diagnostics}); }
  Status Forward(const std::string& items) override { return client_->Forward(items); }
  nlohmann::ordered_json PageStart() override { return page_; }
  qa::ShareResult Share(const qa::Shared& shared, CancelPtr cancel,
                        std::chrono::steady_clock::time_point deadline) override {
    return client_->Share(shared, std::move(cancel), deadline);
  }

 private:
  std::shared_ptr<qa::Client> client_;
  const nlohmann::ordered_json page_;  // set once: read without a lock
};

}  // namespace

qa::Config AnalyticsConfig(const Getenv& getenv) {
  qa::Config c;
  c.key = std::string(qa::BuiltInKey());
  c.release = std::string(kVersion);
  c.kind = qa::kDesktop;
  c.plan = std::string(qa::EmbeddedPlan());
  c.dir = AnalyticsDir(getenv);
  // Derived from the key: "abc_dev_1" turns it on, since "dev_" follows the first four characters,
  // while "abc_" is too short. The length is tested first because substr throws when it starts
  // past the end.
  c.debug = DevelopmentKey(c.key);
  return c;
}

std::shared_ptr<Analytics> StartAnalytics(const Getenv& getenv, qa::Config config, qa::Seams seams,
                                          std::function<void(qa::Client&)> test) {
  const char* flag = getenv ? getenv("ANALYTICS_TEST") : nullptr;
  // Exactly "1" counts; "true", an unset variable or an empty getenv leaves testing off.
  bool testing = flag != nullptr && std::string_view(flag) == "1";
  // Copied out of config before it is moved into the client below, as the page needs the same
  // release, key and plan.
  nlohmann::ordered_json page = {{"release", config.release}, {"key", config.key}, {"plan", config.plan}};
  if (testing) page["test"] = "1";
  std::shared_ptr<qa::Client> client = qa::Start(std::move(config), std::move(seams));
  if (testing) {
    if (test) {
      // A given test function runs in place of the client's own Test, not in addition to it.
      test(*client);
    } else {
      client->Test();
    }
  }
  return std::make_shared<ClientAnalytics>(std::move(client), std::move(page));
}

std::shared_ptr<Analytics> StartAnalytics(const std::function<const char*(const char*)>& getenv) {
  qa::Seams seams = qa::SystemSeams();
  // DO_NOT_TRACK and CI are read where the rest of the environment is.
  seams.env = [getenv](const std::string& name) -> std::optional<std::string> {
    const char* v = getenv(name.c_str());
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  return StartAnalytics(getenv, AnalyticsConfig(getenv), std::move(seams));
}

}  // namespace orvy::shell
