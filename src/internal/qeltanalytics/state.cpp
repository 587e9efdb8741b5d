#include "internal/qeltanalytics/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/qeltanalytics/json.h"

namespace orvy::qeltanalytics {

namespace {

// Far larger than any record; a bigger file is not one of ours.
constexpr int64_t kMaxFile = 64 * 1024;

}  // namespace

std::optional<State> ParseState(std::string_view text) {
  OrderedJson doc = ParseOutside(text);
  FieldReader r(doc);
  if (doc.is_discarded() || !r.ok()) return std::nullopt;
  State st;
  r.Bool("Chosen", st.chosen);
  r.Bool("Usage", st.usage);
  r.Bool("Diagnostics", st.diagnostics);
  r.Int("Version", st.version);
  r.Text("Day", st.day);
  r.Text("Week", st.week);
  r.Text("Month", st.month);
  r.Text("First", st.first);
  r.Text("Rel", st.rel);
  r.Text("Env", st.env);
  r.Int("Start", st.start);
  if (!r.ok()) return std::nullopt;
  return st;
}

std::optional<std::string> ReadWhole(const std::string& path, int64_t max) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size < 0 || size > max) return std::nullopt;
  in.seekg(0);
  std::string text(size_t(size), '\0');
  if (!in.read(text.data(), size)) return std::nullopt;
  return text;
}

std::optional<State> ReadState(const std::string& path) {
  std::optional<std::string> text = ReadWhole(path, kMaxFile);
  if (!text) return std::nullopt;
  return ParseState(*text);
}

bool WriteState(const std::string& dir, const std::string& name, const State& st) {
  OrderedJson doc = {{"Chosen", st.chosen}, {"Usage", st.usage}, {"Diagnostics", st.diagnostics},
                     {"Version", st.version}, {"Day", st.day},     {"Week", st.week},
                     {"Month", st.month},     {"First", st.first}, {"Rel", st.rel},
                     {"Env", st.env},         {"Start", st.start}};
  return WriteWhole(dir, name, doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

bool WriteWhole(const std::string& dir, const std::string& name, std::string_view text) {
  if (dir.empty()) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An earlier temp file may have been left with other bits.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

}  // namespace orvy::qeltanalytics
