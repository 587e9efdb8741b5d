// The diagnostics bundle's own pieces; see diagnostics.h.
#include "internal/qeltanalytics/diagnostics.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <re2/re2.h>

#include "common/platform_info.h"
#include "common/text.h"
#include "common/utf8.h"

namespace orvy::qeltanalytics {

namespace {

// Gathers what a diagnostics bundle needs from this computer, removes personal names from JSON and
// sends the bundle. ComputerNames collects the login, full name and host through NamesOf;
// WithoutNames makes one pattern of a list of names, and Walk applies it throughout a document.
// The system readers leave out what they cannot read instead of failing. ShareDiagnostics sends
// through the function it is given, shortening the log when the bundle is too big, and
// DiagnosticsError reduces a failure to a short message.
constexpr size_t kShortestName = 3;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" takes two bytes and
// counts as one.
size_t Chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The same ASCII set that RE2 uses for \b, so WithoutNames can tell where a word boundary will
// work.
bool AsciiWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns a rewritten copy. Object keys are cleaned like string values, because a name can stand
// in a key too; numbers, booleans and null pass unchanged.
OrderedJson Walk(const OrderedJson& v, const RE2& names) {
  auto text = [&names](std::string s) {
    RE2::GlobalReplace(&s, names, std::string(kNameMark));
    return s;
  };
  if (v.is_string()) return text(v.get<std::string>());
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[text(it.key())] = Walk(it.value(), names);
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& item : v) out.push_back(Walk(item, names));
    return out;
  }
  return v;
}

// The first line of a file, trimmed; empty when unreadable.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(TrimSpace(line));
}

// The value of "KEY=value" in an os-release file, unquoted.
std::string OsRelease(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v(TrimSpace(std::string_view(line).substr(key.size() + 1)));
    // Quotes are removed only as a matching pair, so a lone quote stays part of the value.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = TrimSpace(std::string_view(line).substr(0, colon));
    // x86 names it "model name"; many ARM kernels only "Hardware".
    if (name == "model name" || name == "Hardware") return std::string(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

OrderedJson DecodeNumbersKept(std::string_view text) {
  OrderedJson v = ParseNumbersKept(text);
  return v.is_discarded() ? OrderedJson() : v;
}

OrderedJson WithoutNames(const OrderedJson& value, const std::vector<std::string>& names) {
  std::vector<std::string> kept, patterns;
  RE2::Options folded;
  folded.set_case_sensitive(false);
  for (const std::string& raw : names) {
    std::string name(TrimSpace(raw));
    // A very short name would match too much ordinary text, so it is not removed.
    if (Chars(name) < kShortestName) continue;
    bool seen = false;
    for (const std::string& k : kept) {
      // Compares without case through RE2, the engine that does the replacing, so "Anna" and
      // "ANNA" give one pattern. QuoteMeta makes dots and other signs in a name literal.
      seen = seen || RE2::FullMatch(k, RE2(RE2::QuoteMeta(name), folded));
    }
    if (seen) continue;
    kept.push_back(name);
    std::string p = RE2::QuoteMeta(name);
    // With boundaries "ann" leaves "annual" alone. They are added just at an ASCII end: before
    // "É", \b would ask for a word character in front and miss the name at the start of a text.
    if (AsciiWord(name.front())) p = "\\b" + p;
    if (AsciiWord(name.back())) p += "\\b";
    patterns.push_back(std::move(p));
  }
  // An empty pattern would match between the characters of a text and put the mark everywhere.
  if (patterns.empty()) return value;
  // RE2 takes the first alternative that matches, so longer ones go first: with "mary" ahead of
  // "mary-ann", the "-ann" would stay in the text.
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string joined = "(?i)";
  for (size_t i = 0; i < patterns.size(); ++i) joined += (i ? "|" : "") + patterns[i];
  RE2 re(joined);
  if (!re.ok()) return value;
  return Walk(value, re);
}

std::vector<std::string> NamesOf(std::string_view user, std::string_view full_name, std::string_view host) {
  std::vector<std::string> out;
  // Drops a domain in front of the login: "OFFICE\ann" gives "ann".
  if (size_t slash = user.rfind('\\'); slash != std::string_view::npos) user = user.substr(slash + 1);
  if (!user.empty()) out.emplace_back(user);
  for (std::string& word : Words(full_name)) out.push_back(std::move(word));
  if (host.size() >= 6 && host.substr(host.size() - 6) == ".local") host.remove_suffix(6);
  if (!host.empty()) out.emplace_back(host);
  return out;
}

std::vector<std::string> ComputerNames() {
  std::string user, full;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fallback.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    // The passwd strings point into buf, so they are copied while it lives.
    user = found->pw_name ? found->pw_name : "";
    full = found->pw_gecos ? found->pw_gecos : "";
    full = full.substr(0, full.find(','));  // the rest is room, telephone numbers
  }
  char host[256] = {};
  // One byte is held back so that the zeroed array ends in a zero even when the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return NamesOf(user, full, host);
}

LogTail ReadLogTail(const std::string& path) {
  if (path.empty()) return {{}, "this system keeps no log file"};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return {{}, "the log could not be read"};
  }
  off_t from = std::max<off_t>(0, st.st_size - off_t(kLogTailBytes));
  std::string data(size_t(st.st_size - from), '\0');
  size_t got = 0;
  while (got < data.size()) {
    // pread may return less than asked, so the loop goes on from what it has. A file that shrank
    // meanwhile ends the loop early, and the resize below drops the unfilled part.
    ssize_t n = pread(fd, data.data() + got, data.size() - got, from + off_t(got));
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  data.resize(got);
  // A read that began inside the file began inside a line.
  if (from > 0) {
    // Without a line feed the tail holds no whole line and becomes empty.
    size_t lf = data.find('\n');
    data = lf == std::string::npos ? std::string() : data.substr(lf + 1);
  }
  data = ValidUTF8(data);
  LogTail out;
  for (size_t at = 0; at < data.size();) {
    size_t lf = data.find('\n', at);
    std::string line = data.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  // Keeps the newest lines; empty ones were left out above and do not count toward the limit.
  if (out.lines.size() > kLogTailLines) out.lines.erase(out.lines.begin(), out.lines.end() - long(kLogTailLines));
  return out;
}

OrderedJson SystemInfo() {
  OrderedJson out = {{"os", platform_info::kOsName}};
  auto put = [&out](const char* key, std::string value) {
    if (!value.empty()) out[key] = std::move(value);
  };
  put("version", OsRelease("VERSION_ID"));
  utsname u{};
  if (uname(&u) == 0) {
    put("build", u.version);
    put("kernel", u.release);
  }
  put("model", FirstLine("/sys/class/dmi/id/product_name"));
  put("cpu", CpuName());
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // Widened before multiplying, so that the byte count does not overflow where long has 32 bits.
  if (pages > 0 && page > 0) out["memory_mb"] = int64_t(pages) * int64_t(page) / (1024 * 1024);
  return out;
}

// "Ann Lee", "ann" and "42" give "Ann Lee @ann (42)"; a display name equal to the username is
// written once, as "ann (42)". The last trim removes the leading space when both names are empty.
std::string AccountLine(std::string_view display_name, std::string_view username, std::string_view id) {
  std::string_view display = TrimSpace(display_name), user = TrimSpace(username);
  std::string line(user);
  if (!display.empty() && display != user) line = std::string(display) + " @" + std::string(user);
  if (!id.empty()) line += " (" + std::string(id) + ")";
  return std::string(TrimSpace(line));
}

Error DiagnosticsError(const ShareError& e) {
  if (e.code == "off" || e.code == "no_plan" || e.code == "not_collected") return Error("diagnostics: unavailable");
  if (e.code == "too_big" || e.code == "share_cap") return Error("diagnostics: " + e.code);
  // An empty code with an error set is reported as offline; it is the one case here that carries
  // the network kind.
  if (e.code.empty() && e.err) return Error("diagnostics: offline", ErrorKind::network);
  return Error("diagnostics: failed");
}

Result<std::string> ShareDiagnostics(const ShareFn& share, Diagnostics bundle, const std::string& message,
                                     CancelPtr cancel) {
  // Set once, before the loop, so that repeated tries share one time limit.
  auto deadline = std::chrono::steady_clock::now() + kDiagnosticsTime;
  if (!cancel) cancel = CancelSignal::Make();
  for (;;) {
    ShareResult res = share(Shared{message, bundle.from, bundle.data, bundle.named}, cancel, deadline);
    if (res) return res.id;
    auto log = bundle.data.find("log");
    // A too_big answer is tried again while there are log lines left to give up. Five lines shrink
    // to two, one and none, so the loop ends, and a bundle still too big without its log returns
    // the error.
    if (res.error->code != "too_big" || log == bundle.data.end() || !log->is_array() || log->empty()) {
      return DiagnosticsError(*res.error);
    }
    // The newer half: the last n/2 of n lines, so that one line becomes none.
    OrderedJson newer = OrderedJson::array();
    for (size_t i = log->size() - log->size() / 2; i < log->size(); ++i) newer.push_back((*log)[i]);
    *log = std::move(newer);
  }
}

}  // namespace orvy::qeltanalytics
