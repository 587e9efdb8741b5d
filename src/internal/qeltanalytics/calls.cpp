// The client's producer calls: events, log lines, handled errors and failing tasks.
#include "internal/qeltanalytics/deliver.h"
#include "common/text.h"
#include "internal/qeltanalytics/scrub.h"

namespace orvy::qeltanalytics {

namespace {

// Counted on the text after Scrub, so a replacement that makes it longer still ends within the
// limit.
constexpr size_t kMaxMessage = 2048;
// The client's own frames above the caller's: Stack, ErrorReport and Client::Error.
constexpr int kOwnFrames = 2;

const char* KindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::plain: return "plain";
    case ErrorKind::network: return "network";
    case ErrorKind::canceled: return "canceled";
    case ErrorKind::stall: return "stall";
    case ErrorKind::service: return "service";
    case ErrorKind::gone: return "gone";
    case ErrorKind::unreadable: return "unreadable";
    case ErrorKind::failed_check: return "failed_check";
    case ErrorKind::input_permission: return "input_permission";
    case ErrorKind::screen_permission: return "screen_permission";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. A value
  // outside the enumeration lands here.
  return "plain";
}

// Builds the whole report on the caller's thread and holds `mu` just for AddReport, so scrubbing
// and the stack walk do not hold up other producers.
void QueueError(Record& r, std::string type, const std::string& text, const std::vector<ErrorOption>& options) {
  if (!r.off.empty()) return;
  Report rep;
  rep.kind = "error";
  rep.lvl = "error";
  rep.mech = "handled";
  rep.handled = true;
  rep.typ = std::move(type);
  // Scrubbing comes before the cut: a cut first could split a private value and leave a half that
  // Scrub no longer recognises.
  rep.msg = std::string(CutUTF8(Scrub(text), kMaxMessage));
  rep.frames = Stack(kOwnFrames);
  rep.at = r.Now();
  // Options run after the defaults are filled in, so they can override them, and before `mu` is
  // taken.
  for (const ErrorOption& option : options) option(rep);
  std::lock_guard lock(r.mu);
  AddReport(r, std::move(rep));
}

// Reports the failure and delivers for at most 2 s.
void Recovered(Record& r, const std::exception_ptr& failure) {
  if (!r.off.empty()) return;
  Report rep = Panicked(r, failure, "recover");
  {
    std::lock_guard lock(r.mu);
    AddReport(r, std::move(rep));
  }
  // `mu` is released by now, because a flush must not start under it. The fresh signal is one that
  // nobody cancels, so the two seconds are the bound.
  FlushQueue(r, CancelSignal::Make(), std::chrono::seconds(2), false);
}

}  // namespace

void Client::Event(std::string_view name, const Props& props) {
  Record& r = *record_;
  if (!r.off.empty()) return;
  std::lock_guard lock(r.mu);
  // The time is read with `mu` held, so calls from several threads queue their items in the order
  // of their clock readings.
  EventItem(r, name, props, r.Now());
}

void Client::Log(Level level, std::string_view key, const Props& props) {
  Record& r = *record_;
  if (!r.off.empty()) return;
  std::lock_guard lock(r.mu);
  LogItem(r, LevelWord(level), key, props, 0, r.Now());
}

// An orvy::Error carries its cause's kind through every wrap, so the kind names the type.
void Client::Error(const orvy::Error& error, const std::vector<ErrorOption>& options) {
  // A network failure is typed "orvy::Error<network>".
  QueueError(*record_, std::string("orvy::Error<") + KindWord(error.kind()) + ">", error.text(), options);
}

void Client::Error(const std::exception& error, const std::vector<ErrorOption>& options) {
  auto [type, text] = Describe(error);
  QueueError(*record_, std::move(type), text, options);
}

// Does not return: the failure goes on to the caller after delivery. `failure` must hold an
// exception, since rethrowing a null pointer is undefined.
void Client::Recover(std::exception_ptr failure) {
  Recovered(*record_, failure);
  std::rethrow_exception(failure);
}

std::thread Client::Go(std::function<void()> fn) {
  // The task holds its own share of the record, so it may outlive the client. The caller must join
  // or detach the returned thread.
  return std::thread([r = record_, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      Recovered(*r, std::current_exception());
      // Leaving a thread's function by exception calls std::terminate, so the report has to be
      // delivered before this line.
      throw;
    }
  });
}

}  // namespace orvy::qeltanalytics
