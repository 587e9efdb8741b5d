#include "internal/qeltanalytics/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "internal/qeltanalytics/frames.h"

namespace orvy::qeltanalytics::crash {
namespace {

constexpr int kMaxFrames = 100;

struct Caught {
  int number;
  const char* name;
};
constexpr std::array<Caught, 6> kSignals{{
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
}};

// Lock map: g_mu guards g_armed, g_old, g_old_stack and g_stack_owned (Arm and Disarm only).
// The handlers read g_fd, g_writing, g_old_terminate and g_old without it: g_old is written
// before the handlers are installed and after they are removed.
std::mutex g_mu;
bool g_armed = false;
struct sigaction g_old[kSignals.size()];
stack_t g_old_stack;
bool g_stack_owned = false;
// The destination. Whoever writes the crash text takes it with exchange(-1), so the
// SIGABRT that follows an uncaught exception finds nothing left to write, and a Disarm
// racing with a crash never closes a descriptor still being written.
std::atomic<int> g_fd{-1};
// Set while a text is being written: a second thread crashing meanwhile waits a little
// before dying, so the first text is not cut short.
std::atomic<bool> g_writing{false};
std::atomic<std::terminate_handler> g_old_terminate{nullptr};
// The alternate stack: static, so a thread still holding it after Disarm never holds
// freed memory.
alignas(16) char g_stack[128 * 1024];

// A fixed buffer flushed with write(2); nothing here allocates or takes a lock.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { Flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void Put(const char* s, size_t n) {
    while (n > 0) {
      if (used_ == sizeof(buf_)) Flush();
      size_t take = n < sizeof(buf_) - used_ ? n : sizeof(buf_) - used_;
      memcpy(buf_ + used_, s, take);
      used_ += take;
      s += take;
      n -= take;
    }
  }
  void Put(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    Put(s, n);
  }
  void Dec(uint64_t v) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Put(&digits[--n], 1);
  }
  void Hex(uint64_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    Put("0x", 2);
    while (n > 0) Put(&digits[--n], 1);
  }
  void Flush() {
    size_t at = 0;
    while (at < used_) {
      ssize_t w = write(fd_, buf_ + at, used_ - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // nothing more can be done while dying
      at += static_cast<size_t>(w);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  size_t used_ = 0;
};

// The thread header and the frames, innermost first. Every address but exact is a return
// address: the symbol is looked up one byte back, inside the call, since a call to a
// function that never returns may be the last instruction of its function.
void WriteStack(Out& out, void* const* frames, int count, const void* exact) {
  out.Put("thread ");
  out.Dec(static_cast<uint64_t>(gettid()));
  out.Put(" [running]:\n");
  for (int i = 0; i < count; ++i) {
    uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
    if (frames[i] != exact && pc > 0) --pc;
    Dl_info info{};
    bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    out.Put(found && info.dli_sname ? info.dli_sname : "??");
    out.Put("(...)\n\t");
    out.Put(found && info.dli_fname && info.dli_fname[0] ? info.dli_fname : "??");
    out.Put(" +");
    out.Hex(pc - (found ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0));
    out.Put("\n");
  }
  out.Put("\n");
}

// The address the signal interrupted, where the architecture is known.
const void* InterruptedAt(const void* context) {
  auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void WaitForOtherWriter() {
  for (int i = 0; i < 200 && g_writing.load(); ++i) {
    timespec ten_ms{0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
}

void OnSignal(int number, siginfo_t* info, void* context) {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    g_writing.store(true);
    const char* name = "?";
    for (const Caught& c : kSignals) {
      if (c.number == number) name = c.name;
    }
    Out out(fd);
    out.Put("fatal signal ");
    out.Dec(static_cast<uint64_t>(number));
    out.Put(" (");
    out.Put(name);
    out.Put(")");
    // Only a fault the kernel raised has an address; a raised or sent signal has none.
    if (info != nullptr && info->si_code > 0) {
      out.Put(" at ");
      out.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    out.Put("\n");
    // The frames of this handler and of whatever called it (the kernel's return
    // trampoline, a sanitiser's dispatcher) come first; the stack proper starts at the
    // interrupted address when it is found.
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    const void* at = context != nullptr ? InterruptedAt(context) : nullptr;
    int first = count > 0 ? 1 : 0;
    for (int i = 0; i < count; ++i) {
      if (at != nullptr && frames[i] == at) {
        first = i;
        break;
      }
    }
    WriteStack(out, frames + first, count - first, at);
    out.Flush();
    g_writing.store(false);
  } else {
    WaitForOtherWriter();
  }
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i].number == number) sigaction(number, &g_old[i], nullptr);
  }
  // Blocked until this handler returns; a fault then either meets the old handler or,
  // for the default one, ends the process with this signal (and its core dump).
  raise(number);
}

// "<type>: <what>", on one line so that it stays the crash text's message.
std::string DescribeException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "called without an active exception";
  std::string text = Demangled(type->name());
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

[[noreturn]] void OnTerminate() {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    g_writing.store(true);
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    {
      Out out(fd);
      out.Put("terminate: ");
      std::string what = DescribeException();
      out.Put(what.data(), what.size());
      out.Put("\n");
      // Frame 0 is this handler.
      WriteStack(out, frames + 1, count > 0 ? count - 1 : 0, nullptr);
    }
    g_writing.store(false);
  }
  std::terminate_handler old = g_old_terminate.load();
  if (old != nullptr) old();
  std::abort();
}

}  // namespace

Result<void> Arm(const std::string& path) {
  // Not through a link and never waiting on a FIFO put in its place.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Error("crash capture: open " + path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error("crash capture: " + path + " is not a regular file");
  }
  // An existing file keeps its mode through O_CREAT; the text is the user's own data.
  fchmod(fd, 0600);
  std::lock_guard lock(g_mu);
  int old_fd = g_fd.exchange(fd);
  if (old_fd >= 0) close(old_fd);
  if (g_armed) return {};

  // Loads the unwinder and binds dladdr now: a first call may allocate, which a signal
  // handler must not.
  void* probe[2];
  backtrace(probe, 2);
  Dl_info info;
  dladdr(reinterpret_cast<void*>(&Arm), &info);

  stack_t stack{};
  stack.ss_sp = g_stack;
  stack.ss_size = sizeof(g_stack);
  g_stack_owned = sigaltstack(&stack, &g_old_stack) == 0;

  struct sigaction action {};
  action.sa_sigaction = &OnSignal;
  action.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i].number, &action, &g_old[i]);
  g_old_terminate.store(std::set_terminate(&OnTerminate));
  g_armed = true;
  return {};
}

void Disarm() {
  std::lock_guard lock(g_mu);
  if (g_armed) {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i].number, &g_old[i], nullptr);
    std::set_terminate(g_old_terminate.load());
    g_old_terminate.store(nullptr);
    // Only this thread's stack can be put back; another thread's keeps pointing at the
    // static buffer, which is harmless.
    stack_t now{};
    if (g_stack_owned && sigaltstack(nullptr, &now) == 0 && now.ss_sp == g_stack && !(now.ss_flags & SS_ONSTACK)) {
      sigaltstack(&g_old_stack, nullptr);
    }
    g_stack_owned = false;
    g_armed = false;
  }
  int fd = g_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace orvy::qeltanalytics::crash
