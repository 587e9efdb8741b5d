#include "internal/qeltanalytics/state.h"

#include <fstream>
#include <sstream>

#include "internal/qeltanalytics/json.h"

namespace orvy::qeltanalytics {

namespace {

// Far larger than any record; a bigger file is not one of ours.
constexpr std::streamoff kMaxFile = 64 * 1024;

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

std::optional<State> ReadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFile) return std::nullopt;
  in.seekg(0);
  std::string text(size_t(size), '\0');
  if (!in.read(text.data(), size)) return std::nullopt;
  return ParseState(text);
}

}  // namespace orvy::qeltanalytics
