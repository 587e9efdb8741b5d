/*
 * Wraps a log sink so that records feed the client before going on to the next sink. Warnings and
 * above whose message is a planned key become log items, and other records leave a breadcrumb. The
 * client's lock is released before the next sink is called, and a client that is off is skipped
 * altogether.
 */
#include "internal/qeltanalytics/log_handler.h"

#include "internal/qeltanalytics/record.h"

namespace orvy::qeltanalytics {

namespace {

class Handler final : public LogSink {
 public:
  Handler(std::shared_ptr<Client> c, std::shared_ptr<LogSink> next, Attrs attrs, bool grouped)
      : c_(std::move(c)), next_(std::move(next)), attrs_(std::move(attrs)), grouped_(grouped) {}

  // Warnings are wanted even when the next sink declines them, which is why Handle asks that sink
  // again before passing a record on.
  bool Enabled(int level) const override { return level >= kLogWarn || next_->Enabled(level); }

  std::shared_ptr<LogSink> WithAttrs(const Attrs& attrs) override {
    Attrs all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Handler>(c_, next_->WithAttrs(attrs), std::move(all), grouped_);
  }

  std::shared_ptr<LogSink> WithGroup(const std::string& name) override {
    return std::make_shared<Handler>(c_, next_->WithGroup(name), attrs_, true);
  }

  void Handle(const LogRecord& rec) override {
    Record& r = c_->record();
    if (r.off.empty()) {
      // Levels -4, 0, 4, 8 and 12 give 0 to 4; values between round down, so 5 gives 2.
      int index = std::clamp((rec.level + 4) / 4, 0, 4);
      std::string_view lvl = LevelWord(index);
      std::lock_guard lock(r.mu);
      bool planned = r.plan.logs.count(rec.message) > 0;
      if (planned && rec.level >= kLogWarn) {
        Props props;
        // The handler's own attributes come second, so they win over a record attribute of the
        // same name.
        for (const Attrs* list : {&rec.attrs, static_cast<const Attrs*>(&attrs_)}) {
          for (const auto& [name, value] : *list) props[name] = value;
        }
        Time at = rec.time == Time{} ? r.Now() : rec.time;
        if (grouped_) {
          // Once a group is open no attribute is sent, only how many were left out.
          LogItem(r, lvl, rec.message, {}, int64_t(props.size()), at);
        } else {
          LogItem(r, lvl, rec.message, props, 0, at);
        }
      } else {
        AddCrumb(r, "log", planned ? rec.message : "(other)", lvl);
      }
    }
    if (next_->Enabled(rec.level)) next_->Handle(rec);
  }

 private:
  std::shared_ptr<Client> c_;
  std::shared_ptr<LogSink> next_;
  Attrs attrs_;
  bool grouped_;
};

}  // namespace

std::shared_ptr<LogSink> LogHandler(std::shared_ptr<Client> client, std::shared_ptr<LogSink> next) {
  return std::make_shared<Handler>(std::move(client), std::move(next), Attrs{}, false);
}

}  // namespace orvy::qeltanalytics
